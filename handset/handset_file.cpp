// Loading a handset from whichever kind of file it is given as.
#include "handset/handset_file.h"

#include "handset/sysfs_descriptors.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace handset {

// Refuses a folder up front, then reads every byte through the stream buffer and turns each read
// failure into a runtime_error naming the file.
std::vector<std::byte> ReadWholeFile(const std::string& fileName)
{
    std::error_code ignored;
    // The error code is dropped: if the check itself fails it yields false, and the open below
    // reports the fault instead.
    if (std::filesystem::is_directory(fileName, ignored)) {
        throw std::runtime_error(fileName + ": is a folder, not a handset file");
    }
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        throw std::runtime_error(fileName + ": cannot be read: " + std::strerror(errno));
    }
    std::vector<char> chars;
    try {
        // istreambuf_iterator takes raw bytes and skips no whitespace, so binary descriptor dumps
        // come through whole.
        chars.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        // The stream library's own words name neither the file nor the fault plainly.
        throw std::runtime_error(fileName + ": cannot be read: " + std::strerror(errno));
    }
    // Only bad() marks a read error; reaching end of file is the normal way the copy stops.
    if (in.bad()) {
        throw std::runtime_error(fileName + ": cannot be read: " + std::strerror(errno));
    }
    std::vector<std::byte> bytes;
    bytes.reserve(chars.size());
    for (char c : chars) {
        bytes.push_back(static_cast<std::byte>(c));
    }
    return bytes;
}

bool IsProfileText(const std::vector<std::byte>& contents)
{
    for (std::byte b : contents) {
        const auto c = std::to_integer<char>(b);
        // Leading spaces, tabs and line ends are passed over, so "\n  {" counts as a profile;
        // empty or all-whitespace contents give false.
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            return c == '{';
        }
    }
    return false;
}

Profile LoadHandsetFile(const std::string& fileName)
{
    const std::vector<std::byte> contents = ReadWholeFile(fileName);
    if (IsProfileText(contents)) {
        // The view borrows Contents, which outlives the ParseProfile call.
        const std::string_view text(reinterpret_cast<const char*>(contents.data()), contents.size());
        return ParseProfile(text, fileName);
    }
    return ParseSysfsDescriptors(contents, fileName);
}

} // namespace handset
