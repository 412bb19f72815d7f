// Asio before any other header: its thread type as a file that starts with Asio sees it.
#include <boost/asio/detail/thread.hpp>
#include <typeinfo>

namespace vvd::test {

const std::type_info& asio_thread_in_a_file_that_starts_with_asio() {
    return typeid(boost::asio::detail::thread);
}

}  // namespace vvd::test
