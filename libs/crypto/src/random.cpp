#include "crypto/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include <cstring>

namespace crypto {

namespace {

constexpr std::size_t kPage = 4096;

// Each call into OpenSSL's generator costs about as much as four kilobytes from it (it checks the
// process for a fork every time), so each thread draws a page at once and hands it out front to back,
// wiping what it gives away. The page is wiped by the kernel in a forked child (MADV_WIPEONFORK), so a
// child never repeats its parent's bytes; where the kernel cannot do that, every draw goes to OpenSSL.
class ThreadReserve {
public:
    ThreadReserve() {
        void* page = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return;
        if (madvise(page, kPage, MADV_WIPEONFORK) != 0) {
            munmap(page, kPage);
            return;
        }
        m_page = static_cast<Page*>(page);
    }
    ~ThreadReserve() {
        if (m_page == nullptr) return;
        OPENSSL_cleanse(m_page, kPage);
        munmap(m_page, kPage);
    }
    ThreadReserve(const ThreadReserve&) = delete;
    ThreadReserve& operator=(const ThreadReserve&) = delete;

    bool fill(std::span<std::uint8_t> out) {
        if (m_page == nullptr || out.size() > sizeof m_page->bytes)
            return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
        // A page wiped by a fork reads as empty: its count is zero.
        if (m_page->left < out.size()) {
            if (RAND_bytes(m_page->bytes, static_cast<int>(sizeof m_page->bytes)) != 1) return false;
            m_page->left = sizeof m_page->bytes;
        }
        std::uint8_t* from = m_page->bytes + (sizeof m_page->bytes - m_page->left);
        std::memcpy(out.data(), from, out.size());
        OPENSSL_cleanse(from, out.size());
        m_page->left -= out.size();
        return true;
    }

private:
    struct Page {
        std::size_t left;
        std::uint8_t bytes[kPage - sizeof(std::size_t)];
    };
    Page* m_page = nullptr;
};

}  // namespace

const RandomSource& os_random() {
    static const RandomSource source = [](std::span<std::uint8_t> out) {
        if (out.empty()) return true;
        thread_local ThreadReserve reserve;
        return reserve.fill(out);
    };
    return source;
}

}  // namespace crypto
