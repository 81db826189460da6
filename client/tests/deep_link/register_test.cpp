/*
 * Checks how the client registers itself as the handler of talv links on a Linux desktop: the Exec
 * line, the desktop entry, the edit of mimeapps.list and the writing of both files. The text
 * builders are tested first on plain strings, with read_exec undoing what exec_line wrote so that
 * the round trip is checked as well as the exact bytes. The Registration tests then call
 * write_registration on a fresh temporary home and compare the files on disk with those builders'
 * output. They also cover links, file modes and a folder that cannot be made.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "deep_link/register.hpp"
#include "testing/temp_env.hpp"

namespace {

using namespace talv::deep_link;

// Undoes the Desktop Entry rules the way a launcher reads Exec=: string escapes first, then the
// quoting, then %% to %. Returns the argument list.
std::vector<std::string> read_exec(std::string_view value) {
    // The string escapes have to go in a pass of their own, before the quoting. For the path a"b
    // the line holds a, two backslashes, a quote, b; this pass leaves one backslash before the
    // quote, and the next pass reads that pair as a plain quote. In a single pass the quote would
    // end the argument early.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            unescaped += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next == 's' ? ' ' : next;
        } else {
            unescaped += value[i];
        }
    }
    std::vector<std::string> args;
    std::string current;
    // any records that a quote was opened, so "" still counts as an argument; current alone cannot
    // tell an empty argument from none. The "no path" case depends on it.
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        const char c = unescaped[i];
        if (quoted) {
            // A backslash escapes only inside quotes; outside them it is kept as an ordinary
            // character.
            if (c == '\\' && i + 1 < unescaped.size()) {
                current += unescaped[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                current += c;
            }
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ' ') {
            // A run of spaces adds no empty arguments, since nothing is pushed unless a quote was
            // opened or text was gathered.
            if (any || !current.empty()) args.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
        }
    }
    // The last argument has no space after it to push it.
    if (any || !current.empty()) args.push_back(current);
    for (auto& arg : args) {
        std::string out;
        for (std::size_t i = 0; i < arg.size(); ++i) {
            out += arg[i];
            // Keeps the first % and skips its twin, so 100%%u becomes 100%u, while the lone %u
            // field code stays as it is.
            if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') ++i;
        }
        arg = out;
    }
    return args;
}

TEST(ExecLine, EveryPathComesBackAsOneArgumentFollowedByTheLink) {
    struct Case {
        const char* name;
        std::string path;
        const char* written;
    };
    // The written column uses raw strings, so its backslashes are the very characters of the file.
    // In the newline case the path holds a real line break and the line holds a backslash and an
    // n.
    const Case cases[] = {
        {"plain", "/opt/talv/talv_client", R"("/opt/talv/talv_client" %u)"},
        {"space", "/opt/my apps/talv_client", R"("/opt/my apps/talv_client" %u)"},
        {"quote", "/opt/a\"b/talv_client", R"("/opt/a\\"b/talv_client" %u)"},
        {"dollar and backtick", "/opt/$HOME`id`/c", R"("/opt/\\$HOME\\`id\\`/c" %u)"},
        {"percent", "/opt/100%u/c", R"("/opt/100%%u/c" %u)"},
        {"backslash", "/opt/a\\b/c", R"("/opt/a\\\\b/c" %u)"},
        {"newline", "/opt/a\nb/c", R"("/opt/a\nb/c" %u)"},
        {"no path", "", R"("" %u)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto line = exec_line(c.path);
        EXPECT_EQ(line, c.written);
        EXPECT_EQ(read_exec(line), (std::vector<std::string>{c.path, "%u"}));
    }
}

TEST(DesktopEntry, NamesTheSchemeAndTheQuotedProgram) {
    EXPECT_EQ(desktop_entry("/opt/t c/talv_client"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=TALV 客户端\n"
              "Exec=\"/opt/t c/talv_client\" %u\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "MimeType=x-scheme-handler/talv;\n");
}

TEST(MimeappsList, SetsOurDefaultAndKeepsEveryOtherLine) {
    struct Case {
        const char* name;
        const char* before;
        const char* after;
    };
    // An empty list gets the section with no blank line before it, while a list lacking the
    // section gets one as separator. In an existing section the new line goes after its last
    // entry, ahead of the blank line, and an old handler is replaced where it stands, even if
    // written with spaces around the equals sign.
    const Case cases[] = {
        {"no file", "", "[Default Applications]\nx-scheme-handler/talv=talv-client.desktop\n"},
        {"other section only", "[Added Associations]\ntext/plain=gedit.desktop;\n",
         "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
         "x-scheme-handler/talv=talv-client.desktop\n"},
        {"section with others", "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\na=b;\n",
         "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/talv=talv-client.desktop\n\n"
         "[Added Associations]\na=b;\n"},
        {"old handler replaced", "# mine\n[Default Applications]\nx-scheme-handler/talv = old.desktop\nx=y\n",
         "# mine\n[Default Applications]\nx-scheme-handler/talv=talv-client.desktop\nx=y\n"},
        {"key in another section untouched", "[Added Associations]\nx-scheme-handler/talv=other.desktop;\n",
         "[Added Associations]\nx-scheme-handler/talv=other.desktop;\n\n[Default Applications]\n"
         "x-scheme-handler/talv=talv-client.desktop\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(with_scheme_default(c.before), c.after);
        EXPECT_EQ(with_scheme_default(c.after), c.after);  // a second start changes nothing
    }
}

TEST(Registration, WritesBothFilesIntoTheUserFolders) {
    talv::test::TempDir home;
    const auto data = home.path() / "data";
    const auto config = home.path() / "config";
    // Only config is made here, as the list must exist beforehand; data is left for
    // write_registration to create.
    std::filesystem::create_directories(config);
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the registration reads it.
        std::ofstream(config / "mimeapps.list") << "[Default Applications]\ntext/html=firefox.desktop\n";
    }
    ASSERT_TRUE(write_registration(data, config, "/opt/talv/talv_client"));
    // The second call meets the files of the first and must leave one handler line, not two.
    ASSERT_TRUE(write_registration(data, config, "/opt/talv/talv_client"));
    EXPECT_EQ(talv::test::read_file(data / "applications" / "talv-client.desktop"),
              desktop_entry("/opt/talv/talv_client"));
    EXPECT_EQ(talv::test::read_file(config / "mimeapps.list"),
              "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/talv=talv-client.desktop\n");
    // Nothing but the two files: the temporary ones were renamed away.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config), {}), 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data / "applications"), {}), 1);
}

// A dotfile manager's link (the user's own) is written through, so it stays a link and its file
// keeps its mode; a link someone else put there is replaced, and what it points at left alone.
TEST(Registration, ALinkOfTheUserIsWrittenThroughAnyOtherIsReplaced) {
    namespace fs = std::filesystem;
    enum class Link { Ours, OursDangling, Another };
    struct Case {
        const char* name;
        Link link;
        bool followed;
    };
    const Case cases[] = {
        {"our link to our file", Link::Ours, true},
        {"our link to no file yet", Link::OursDangling, true},
        {"another user's link", Link::Another, false},
    };
    const std::string before = "[Default Applications]\ntext/html=firefox.desktop\n";
    const std::string after = before + "x-scheme-handler/talv=talv-client.desktop\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Skips just this case; the other two run for any user.
        if (c.link == Link::Another && ::geteuid() != 0) continue;  // only root makes a link of another user
        talv::test::TempDir home;
        const auto config = home.path() / "config";
        const auto target = home.path() / "dotfiles" / "mimeapps.list";
        fs::create_directories(config);
        fs::create_directories(target.parent_path());
        // The dangling case leaves out the file but not its folder, so a write through the link
        // can create it. The other cases get mode 0600, which differs from the 0644 of a new file
        // and so shows whether the mode was kept.
        if (c.link != Link::OursDangling) {
            std::ofstream(target) << before;
            fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
        }
        // A relative target resolves from the link's own folder: config/../dotfiles is the folder
        // made above.
        fs::create_symlink("../dotfiles/mimeapps.list", config / "mimeapps.list");
        if (c.link == Link::Another) {
            // lchown changes the owner of the link itself; chown would follow it and leave the
            // link ours.
            ASSERT_EQ(::lchown((config / "mimeapps.list").c_str(), 65534, 65534), 0);
        }
        ASSERT_TRUE(write_registration(home.path() / "data", config, "/opt/talv/talv_client"));
        if (c.followed) {
            EXPECT_TRUE(fs::is_symlink(config / "mimeapps.list"));
            // An existing list is merged with our line; the dangling link starts from an empty
            // one.
            EXPECT_EQ(talv::test::read_file(target), c.link == Link::Ours ? after : with_scheme_default(""));
            EXPECT_EQ(fs::status(target).permissions(), c.link == Link::Ours ? fs::perms::owner_read | fs::perms::owner_write
                                                                              : fs::perms(0644));
        } else {
            // Nor is what it points at read: it need not be a list at all.
            EXPECT_EQ(fs::symlink_status(config / "mimeapps.list").type(), fs::file_type::regular);
            // Had the target been read, its text/html line would appear here too.
            EXPECT_EQ(talv::test::read_file(config / "mimeapps.list"), with_scheme_default(""));
            EXPECT_EQ(fs::status(config / "mimeapps.list").permissions(), fs::perms(0644));
            EXPECT_EQ(talv::test::read_file(target), before);
        }
    }
}

TEST(Registration, AFolderThatCannotBeCreatedReportsItsErrno) {
    talv::test::TempDir home;
    // A regular file stands where the data folder should be, so no folder can be made beneath it,
    // not even by root.
    std::ofstream(home.path() / "file") << "x";
    auto result = write_registration(home.path() / "file", home.path(), "/x");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().code, 0);
}

}  // namespace
