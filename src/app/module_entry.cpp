// The entry the launcher calls when it runs the desktop module file.
#include "app/entry.h"

extern "C" __attribute__((visibility("default"))) int vvd_module_main(int argc, char** argv) {
    return vvd::run_process(argc, argv);
}
