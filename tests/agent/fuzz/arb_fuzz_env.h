// The process a fuzz target runs in: the framework modules beneath the agent started the way the
// boot starts them, the agent's pool 0 created, records below the notice level off.
#pragma once

namespace arbfuzz {

// Once per process; traps when the modules do not start.
void StartEnvironment();

} // namespace arbfuzz
