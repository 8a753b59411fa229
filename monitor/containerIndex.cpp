#include "containerIndex.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>

namespace {

// The least a frame takes of a file that lists its frames: an AVI chunk's
// header alone is 8 bytes.
const double MIN_FRAME_BYTES = 8;

// One box of an ISO base media file (MP4, QuickTime): its type, where its
// content starts and where it ends.
struct IsoBox {
    std::string type;
    std::streamoff content = 0;
    std::streamoff end = 0;
};

// The box at offset, which must end by fileEnd; nothing for a damaged one.
std::optional<IsoBox> readIsoBox(std::ifstream& file, std::streamoff offset, std::streamoff fileEnd)
{
    unsigned char header[16];
    file.clear();
    if (offset + 8 > fileEnd || !file.seekg(offset) || !file.read(reinterpret_cast<char*>(header), 8))
        return std::nullopt;
    const auto bigEndian = [&header](int from, int bytes) {
        std::uint64_t value = 0;
        for (int i = from; i < from + bytes; ++i)
            value = value << 8 | header[i];
        return value;
    };
    IsoBox box;
    box.type.assign(reinterpret_cast<const char*>(header) + 4, 4);
    std::uint64_t size = bigEndian(0, 4);
    box.content = offset + 8;
    if (size == 1) {  // a 64-bit size follows
        if (!file.read(reinterpret_cast<char*>(header) + 8, 8))
            return std::nullopt;
        size = bigEndian(8, 8);
        box.content = offset + 16;
    }
    if (size == 0)  // up to the end of the file
        size = static_cast<std::uint64_t>(fileEnd - offset);
    if (size < static_cast<std::uint64_t>(box.content - offset) || size > static_cast<std::uint64_t>(fileEnd - offset))
        return std::nullopt;
    box.end = offset + static_cast<std::streamoff>(size);
    return box;
}

// Whether an ISO base media file lists its frames in its movie box: it has
// one, and it is not fragmented (a fragmented file, as cameras write, says
// so with an 'mvex' box in it and brings its frames in fragments).
bool isoMovieListsFrames(std::ifstream& file, std::streamoff fileEnd)
{
    const int MAX_BOXES = 10000;  // a damaged file must not keep us here
    std::streamoff offset = 0;
    for (int i = 0; i < MAX_BOXES; ++i) {
        const std::optional<IsoBox> box = readIsoBox(file, offset, fileEnd);
        if (!box)
            return false;
        if (box->type == "moov") {
            std::streamoff child = box->content;
            for (int j = 0; j < MAX_BOXES && child < box->end; ++j) {
                const std::optional<IsoBox> inner = readIsoBox(file, child, box->end);
                if (!inner)
                    return false;
                if (inner->type == "mvex")
                    return false;
                child = inner->end;
            }
            return true;
        }
        offset = box->end;
    }
    return false;
}

}  // namespace

bool containerCountsFrames(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    char head[12];
    if (!file.read(head, sizeof head) || !file.seekg(0, std::ios::end))
        return false;
    const std::streamoff fileEnd = file.tellg();
    const auto at = [&head](int offset, const char* tag) { return std::memcmp(head + offset, tag, 4) == 0; };
    if (at(0, "RIFF") && at(8, "AVI "))
        return true;
    // MP4 and QuickTime: a file type box first, or in older QuickTime files
    // one of the atoms that may come before it.
    for (const char* atom : {"ftyp", "moov", "mdat", "wide", "free", "skip"}) {
        if (at(4, atom))
            return isoMovieListsFrames(file, fileEnd);
    }
    return false;
}

long trustedFrameCount(const std::string& path, double reported)
{
    struct stat file;
    if (!(std::isfinite(reported) && reported > 0) || stat(path.c_str(), &file) != 0 ||
        reported > static_cast<double>(file.st_size) / MIN_FRAME_BYTES || !containerCountsFrames(path))
        return 0;
    return static_cast<long>(reported);
}
