// qwswrap: wraps a SoundFont 2 bank into a waveset file (.qws) with a title,
// the form the card's synthesizer plays and the configuration's "add a
// waveset" registers. The bank is copied as it is, after the header.
#include "card/waveset.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void usage(std::ostream& out) {
  out << "usage: qwswrap BANK.sf2 OUT.qws [--title TITLE]\n"
         "  wraps a SoundFont 2 bank into a waveset file for the card's synthesizer;\n"
         "  the title (79 bytes at most) is what the configuration lists, by default\n"
         "  the bank's own name, else the file's name\n";
}

// The bytes are read as unsigned because a plain char of 0x80 or more could be sign-extended and
// spoil the higher bits. Bytes 2C 01 00 00 give 300.
uint32_t le32(const char* p) {
  auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The bank's name from its INFO list (INAM), if it has one.
std::string bankName(std::ifstream& in, uint64_t size) {
  char head[12];
  in.seekg(12);
  if (!in.read(head, 12) || std::memcmp(head, "LIST", 4) != 0 || std::memcmp(head + 8, "INFO", 4) != 0) return {};
  // The list's length counts from its type field at 20, so the list ends at 20 plus that length,
  // and its first chunk starts at 24, after "INFO".
  uint64_t end = 20 + uint64_t(le32(head + 4));
  uint64_t at = 24;
  while (at + 8 <= std::min(end, size)) {
    char chunk[8];
    in.seekg(std::streamoff(at));
    if (!in.read(chunk, 8)) break;
    uint32_t length = le32(chunk + 4);
    // The limit keeps a damaged length from causing a huge allocation; a longer INAM is skipped
    // like any other chunk. After a short read the rest of the name stays zero and is cut off
    // below.
    if (std::memcmp(chunk, "INAM", 4) == 0 && length < 256) {
      std::string name(length, '\0');
      in.read(name.data(), length);
      return name.substr(0, name.find('\0'));
    }
    // Chunks are padded to an even length: a chunk of 5 bytes at 24 puts the next one at 24 + 8 +
    // 5 + 1 = 38.
    at += 8 + length + (length & 1);
  }
  return {};
}

}  // namespace

// Returns 0 on success or help, 2 for a wrong command line, 1 when the bank or the output fails.
int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string title;
  bool titled = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(std::cout);
      return 0;
    }
    if (arg == "--title") {
      if (i + 1 >= argc) {
        std::cerr << "qwswrap: --title needs a title\n";
        return 2;
      }
      // The next argument is taken whatever it looks like, even if it begins with "--".
      title = argv[++i];
      titled = true;
    } else if (arg.starts_with("--")) {
      std::cerr << "qwswrap: unknown option " << arg << "\n";
      usage(std::cerr);
      return 2;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    usage(std::cerr);
    return 2;
  }
  const fs::path bank = positional[0], out = positional[1];
  std::ifstream in(bank, std::ios::binary);
  std::error_code error;
  uint64_t size = fs::file_size(bank, error);
  if (!in || error) {
    std::cerr << "qwswrap: cannot read " << bank.string() << "\n";
    return 1;
  }
  // Keeps header, information block and bank together within 32 bits, so the cast of size for the
  // header below loses nothing.
  if (size > 0xFFFFFFFFull - card::qws::kHeaderSize - card::qws::kInfoSize) {
    std::cerr << "qwswrap: " << bank.string() << " is larger than a waveset can carry (4 GiB)\n";
    return 1;
  }
  char riff[12] = {};
  in.read(riff, sizeof riff);
  if (size_t(in.gcount()) < sizeof riff) size = uint64_t(in.gcount());
  std::string why;
  if (!card::isSoundFont(reinterpret_cast<const uint8_t*>(riff), size_t(size), &why)) {
    std::cerr << "qwswrap: " << bank.string() << " is not a SoundFont 2 bank (.sf2): " << why
              << "; give a .sf2 file\n";
    return 1;
  }
  if (!titled) title = bankName(in, size);
  // Also reached with an explicit empty --title, which skips the bank's own name.
  if (title.empty()) title = bank.stem().string();
  if (title.size() > card::qws::kTitleSize - 1) {
    std::cerr << "qwswrap: the title is cut to " << card::qws::kTitleSize - 1 << " bytes\n";
    title.resize(card::qws::kTitleSize - 1);
  }

  // Written beside the target and renamed at the end, so a failed copy leaves an existing output
  // untouched.
  const fs::path partial = out.string() + ".partial";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    auto header = card::wavesetHeader(title, uint32_t(size));
    file.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
    // Earlier reads may have left the stream at end of file or failed, and the copy loop would
    // then stop at once.
    in.clear();
    in.seekg(0);
    std::vector<char> buffer(1 << 20);
    uint64_t left = size;
    while (left > 0 && in) {
      in.read(buffer.data(), std::streamsize(std::min<uint64_t>(left, buffer.size())));
      file.write(buffer.data(), in.gcount());
      left -= uint64_t(in.gcount());
    }
    // Brings out write errors still held in the buffer before the stream is tested.
    file.flush();
    if (left != 0 || !file) {
      std::cerr << "qwswrap: cannot write " << out.string() << "\n";
      fs::remove(partial, error);
      return 1;
    }
  }
  fs::rename(partial, out, error);
  if (error) {
    std::cerr << "qwswrap: cannot write " << out.string() << ": " << error.message() << "\n";
    // Comes after the message, since it overwrites error.
    fs::remove(partial, error);
    return 1;
  }
  std::cout << "wrote " << out.string() << ": waveset \"" << title << "\", SoundFont bank of " << size << " bytes\n";
  return 0;
}
