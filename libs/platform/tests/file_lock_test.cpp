#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

struct LockDir {
    LockDir() {
        std::string pattern = (fs::temp_directory_path() / "file-lock-XXXXXX").string();
        path = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    }
    ~LockDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Whether a fresh process can take the lock: what another client started meanwhile would see.
bool lockable_from_another_process(const fs::path& file) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto lock = platform::try_lock_exclusive(file);
        ::_exit(lock && *lock ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(FileLock, OneHolderAtATimeUntilItGoes) {
    LockDir dir;
    ASSERT_FALSE(dir.path.empty());
    const auto file = dir.path / "instance.lock";
    {
        auto first = platform::try_lock_exclusive(file);
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_TRUE(*first);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // Another open, in this process or another, finds it held.
        auto second = platform::try_lock_exclusive(file);
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_FALSE(*second);
        EXPECT_FALSE(lockable_from_another_process(file));

        // Moving the lock keeps it held.
        platform::ExclusiveFileLock moved(std::move(**first));
        first->reset();
        EXPECT_FALSE(lockable_from_another_process(file));
    }
    EXPECT_TRUE(lockable_from_another_process(file));
    auto again = platform::try_lock_exclusive(file);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
}

TEST(FileLock, NoDescriptorReachesAProgramStartedWhileItIsHeld) {
    LockDir dir;
    ASSERT_FALSE(dir.path.empty());
    const auto file = dir.path / "instance.lock";
    auto lock = platform::try_lock_exclusive(file);
    ASSERT_TRUE(lock && *lock);
    // The child execs a shell that outlives nothing: had it inherited the descriptor, the lock
    // would be held by it too, which shows as an open of the file in its descriptor table.
    const std::string command = "for fd in /proc/$$/fd/*; do [ \"$(readlink \"$fd\")\" = '" + file.string() +
                                "' ] && exit 1; done; exit 0";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(FileLock, AFileThatCannotBeOpenedIsAnError) {
    LockDir dir;
    ASSERT_FALSE(dir.path.empty());
    struct Case {
        const char* name;
        fs::path file;
        std::errc expected;
    };
    fs::create_symlink(dir.path / "elsewhere", dir.path / "link.lock");
    const Case cases[] = {
        {"missing folder", dir.path / "missing" / "instance.lock", std::errc::no_such_file_or_directory},
        {"symbolic link", dir.path / "link.lock", std::errc::too_many_symbolic_link_levels},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lock = platform::try_lock_exclusive(c.file);
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error(), std::make_error_code(c.expected));
    }
    EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));
}
