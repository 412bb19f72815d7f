// The entry the launcher calls when it runs the updater module file (the update helper copy).
#include <string>
#include <vector>

#include "update/installer.h"

extern "C" __attribute__((visibility("default"))) int vvd_module_main(int argc, char** argv) {
    return vvd::updater::module_main(std::vector<std::string>(argv + 1, argv + argc));
}
