// The one translation unit holding the compiled parts of Asio, its SSL layer and Beast.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

// ThreadSanitizer does not see the fence behind which std::atomic's reference counts free, and would
// report each last release as a race: its tree counts with read-modify-writes instead (TALV_TSAN).
#if defined(__SANITIZE_THREAD__) && defined(BOOST_ASIO_HAS_STD_ATOMIC)
#error "a ThreadSanitizer build needs BOOST_ASIO_DISABLE_STD_ATOMIC in every unit: configure with -DTALV_TSAN=ON"
#endif
