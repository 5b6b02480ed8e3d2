/*
 * Gives the program's variant, release and build number as macros.
 */
#pragma once

#define ZV_VARIANT "Zelvantor"
#define ZV_RELEASE "0.1.0"
#define ZV_BUILD 1
