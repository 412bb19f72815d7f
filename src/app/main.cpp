/*
 * Passes the arguments to run_process and exits with its status.
 */
#include "app/entry.h"

int main(int argc, char** argv) {
    return vvd::run_process(argc, argv);
}
