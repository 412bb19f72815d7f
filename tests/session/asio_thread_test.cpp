// <pthread.h> before Asio, as in every file whose first standard header brings it in.
#include <pthread.h>

#include <gtest/gtest.h>
#include <boost/asio/detail/thread.hpp>

#include <string>
#include <typeinfo>

namespace vvd::test {

const std::type_info& asio_thread_in_a_file_that_starts_with_asio();

namespace {

// Thread pools and event loops are inline code that every file compiles for itself; the linker
// keeps one copy. Were Asio's thread type to depend on what a file includes first, a pool made
// in one file and joined in another would treat one kind of thread as the other (the Windows
// program waited for ever on a thread id taken for a handle).
TEST(AsioThreads, EveryFileSeesTheSameThreadType) {
    EXPECT_EQ(std::string(typeid(boost::asio::detail::thread).name()),
              std::string(asio_thread_in_a_file_that_starts_with_asio().name()));
}

}  // namespace
}  // namespace vvd::test
