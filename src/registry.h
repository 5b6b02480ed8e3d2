// The two process-wide lists through which features plug into the request
// pipeline: processing functions per request stage, and hook functions.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

struct CONNECTION_T;
class Filebuf;

constexpr int PROCESSOR_REQCHECK = 0;
constexpr int PROCESSOR_REQMOD = 1;
constexpr int PROCESSOR_RESPCHECK = 2;
constexpr int PROCESSOR_RESPMOD = 3;
constexpr int PROCESSOR_BUFFCHECK = 4;
constexpr int PROCESSOR_REQHEADER = 5;
constexpr int PROCESSOR_RESPHEADER = 6;
constexpr int PROCESSOR_AUTH = 7;

constexpr int HOOK_POSTCONFIG = 0;
constexpr int HOOK_PRERESPMOD = 1;
constexpr int HOOK_POSTRESPMOD = 2;

struct Processor {
    int stage;
    int (*function)(CONNECTION_T* connection, Filebuf* buffer);
};

struct Hook {
    int point;
    int (*function)(void* a, void* b);
};

// An ordered list of records, each function at most once whatever its key.
// A change publishes a new list; readers run the functions of the list
// published when they start, without a lock, so a function that itself
// registers (or waits for a thread that does) cannot deadlock against the
// list, and every request's stages cost no shared write. Lists replaced are
// kept until the registry ends: registrations are few (start-up, tests), and
// a reader may still be walking one.
template <typename RECORD, int RECORD::*KEY, int KEYS> class FunctionRegistry
{
public:
    using Function = decltype(RECORD::function);

    constexpr FunctionRegistry() = default;
    FunctionRegistry(const FunctionRegistry&) = delete;
    FunctionRegistry& operator=(const FunctionRegistry&) = delete;

    // 1 when appended; 0 when the function is already registered under any
    // key, is NULL, or the key is out of range.
    int Add(Function function, int key);
    // 1 when the function's record was removed, 0 when it was not registered.
    int Remove(Function function);

protected:
    // Calls the key's functions in registration order, after the first that
    // returns 1 only when stop_at_one; the last result, 0 when none ran.
    template <typename... ARGS> int run(int key, bool stop_at_one, ARGS... args) const;

private:
    using List = std::vector<RECORD>;

    // Makes list the one readers see; the caller holds the mutex.
    void publish(std::unique_ptr<const List> list);

    std::mutex mutex_;                               // serialises changes
    std::vector<std::unique_ptr<const List>> lists_; // every list published, the newest last
    std::atomic<const List*> current_{nullptr};      // NULL until the first Add
};

class Processors : public FunctionRegistry<Processor, &Processor::stage, PROCESSOR_AUTH + 1>
{
public:
    int Execute(int stage, CONNECTION_T* connection, Filebuf* buffer) const;
};

class Hooks : public FunctionRegistry<Hook, &Hook::point, HOOK_POSTRESPMOD + 1>
{
public:
    int Execute(int point, void* a, void* b) const;
};

extern template class FunctionRegistry<Processor, &Processor::stage, PROCESSOR_AUTH + 1>;
extern template class FunctionRegistry<Hook, &Hook::point, HOOK_POSTRESPMOD + 1>;

extern Processors processors;
extern Hooks hooks;
