#pragma once
// Fixtures of the import tests that run whole imports: files and .msg
// messages written into a test directory, a run made without root's right to
// read every file (so that an unreadable input is unreadable also when the
// tests run as root), what the independent readers and the structural
// checker say of a store.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-msg/msg_model.hpp"
#include "kelvane/pst-msg/msg_writer.hpp"
#include "external_tools.hpp"
#include "pstcheck.hpp"
#include "samples.hpp"

namespace kelvane::testing {

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// MAPI properties of a .msg message, as the .msg writer takes them.
inline MsgProperty msg_text(uint16_t id, std::string_view utf8) {
    return MsgProperty::make(id, kPtUnicode, encode_utf16le(utf8).value());
}
inline MsgProperty msg_long(uint16_t id, uint32_t value) {
    return MsgProperty::make(id, kPtLong,
                             {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
}
inline MsgProperty msg_binary(uint16_t id, std::string_view bytes) {
    return MsgProperty::make(id, kPtBinary, MsgBytes(bytes.begin(), bytes.end()));
}
inline MsgProperty msg_time(uint16_t id, uint64_t filetime) {
    MsgBytes b(8);
    for (int i = 0; i < 8; ++i) b[size_t(i)] = uint8_t(filetime >> (8 * i));
    return MsgProperty::make(id, kPtSysTime, std::move(b));
}

inline MsgRecipient msg_recipient(std::string_view name, std::string_view address, uint32_t type) {
    return MsgRecipient{{msg_text(kPidTagDisplayName, name), msg_text(kPidTagAddressType, "SMTP"),
                         msg_text(kPidTagEmailAddress, address), msg_long(kPidTagRecipientType, type)}};
}

inline MsgAttachment msg_file_attachment(std::string_view name, std::string_view bytes) {
    MsgAttachment a;
    a.properties = {msg_long(kPidTagAttachMethod, 1), msg_text(kPidTagAttachLongFilename, name),
                    msg_binary(kPidTagAttachDataBinary, bytes)};
    return a;
}

inline std::vector<uint8_t> msg_file_bytes(const MsgMessage& message) {
    auto written = write_msg(message);
    EXPECT_TRUE(written.has_value());
    return written ? *written : std::vector<uint8_t>{};
}

// Runs `work` in a child process that, when the tests run as root, first
// gives up root's rights (user and group "nobody"), and hands back the text
// it returns. Only the work's own files are touched in the child; the child
// ends with _exit, running no destructor of the test's state.
inline std::string run_unprivileged(const std::function<std::string()>& work) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        if (::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        }
        const std::string text = work();
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(pipe_fds[1], text.data() + done, text.size() - done);
            if (n <= 0) ::_exit(4);
            done += size_t(n);
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return text;
}

// What import_readers.py prints of a store.
inline nlohmann::json reader_messages(const std::filesystem::path& store, const std::filesystem::path& work) {
    const std::filesystem::path script = std::filesystem::path(__FILE__).parent_path() / "import_readers.py";
    const std::filesystem::path out = work.string() + ".json";
    const std::string command = "/usr/bin/python3 " + shell_quoted(script) + " " + shell_quoted(store) + " " +
                                shell_quoted(work) + " > " + shell_quoted(out) + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return nullptr;
    std::ifstream in(out);
    nlohmann::json parsed = nlohmann::json::parse(in, nullptr, false);
    std::filesystem::remove(out);
    return parsed;
}

}  // namespace kelvane::testing
