// The root of the agent's configuration tree: where the certificate material the management
// service names lives ("<root>/conf/<name>"), and the tree the agent hands to the link kit for its
// temporary files.
#pragma once

// The environment variable that relocates the tree (tests, benchmarks and demos).
inline constexpr const char *ARB_QSD_ROOT_ENV = "ARB_QSD_ROOT";
inline constexpr const char *ARB_QSD_ROOT_DEFAULT = "/QSD";

// ARB_QSD_ROOT when it holds an absolute path short enough for the files below it (trailing
// slashes dropped), else "/QSD". Read once, on first use.
const char *arbQsdRoot(void);
