// A task file of finished tasks, as a node that ran many deployments would hold.
#pragma once

#include <string>

namespace ingress::bench {

// The id of the i-th seeded task: "task-000000", "task-000001", ...
std::string seededTaskID(int i);

// The task file's text with `count` records (completed ones with a result map, every tenth
// failed with an error map; none running, so the start-up sweep changes nothing).
std::string seededTaskFile(int count);

}  // namespace ingress::bench
