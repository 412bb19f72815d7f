#pragma once

#include <string>

namespace vvd::updater {

// Installs the update described by the plan file. Throws with the reason when it cannot.
void apply(const std::string& plan_path);

}  // namespace vvd::updater
