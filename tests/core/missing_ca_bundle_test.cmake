# A build configured before scripts/setup made the development CA stops at once and says what to
# run, rather than in the build step that needs the bundle.
# Run with -DSOURCE=<checkout> -DWORK=<a scratch folder>.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
set(bundle "${WORK}/no-bundle.pem")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}" -G Ninja
                        "-DVVD_CA_BUNDLE=${bundle}" -DVVD_BUILD_TESTS=OFF -DVVD_BUILD_BENCH=OFF
                RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX REPLACE "[ \n]+" " " output "${output}")
if(code EQUAL 0)
    message(FATAL_ERROR "configured without a CA bundle")
endif()
if(NOT output MATCHES "VVD_CA_BUNDLE: there is no ${bundle}\\. Run scripts/setup")
    message(FATAL_ERROR "the configure failed, but not for the bundle: ${output}")
endif()
