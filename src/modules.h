// Add-on modules: shared objects of the module directory, loaded once at
// start-up; each entry point adds sections, processors, hooks, protocol
// handlers and timers through the system's own operations.
#pragma once

// Loads every module of moduledir, in the directory's order. A directory
// that cannot be read is logged and the start goes on without modules.
void modules_load();

// Loads one module: its shared object at path, its section file at xmlpath,
// and calls "<name>_load". True when the entry point returned true.
bool module_load(const char* name, const char* path, const char* xmlpath);
