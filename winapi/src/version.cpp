// File version information: a module's version resource laid out as the
// platform's VS_VERSIONINFO block (nodes of length, value length, type, key,
// value and children, each aligned to 4 bytes), and the queries into it.
#include <winapi/machine.h>
#include <winapi/resources.h>

#include "text.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace winapi {

// Each query builds the version block afresh from the module's compiled-in resource fields and
// keeps nothing between calls. The two GetFileVersionInfo entry points share versionInfo, so the
// size one reports is the size the other copies. VerQueryValueW works on the caller's copy alone:
// it walks down from the root node by key and answers a pointer into that copy. The writing side
// patches each node's length after its children, and the reading side checks every length against
// the enclosing node.
bool withModuleFileResources(std::u16string_view path, const std::function<void(const ResourceTable*)>& use);

namespace {

// Nodes are written depth first into one growing buffer. A parent stays open while its children
// are appended, so begin and end must nest, and the offsets stay valid where pointers would not
// when the vector grows.
class Block {
 public:
  // A node; answers its offset so that its length can be patched once its children are in.
  size_t begin(std::u16string_view key, WORD type, const void* value, WORD valueLength, size_t valueBytes) {
    // Padding goes in before the offset is taken, so the node starts on a 4-byte boundary and the
    // gap counts towards the open parent, not towards the previous sibling.
    align();
    size_t at = bytes_.size();
    putWord(0);
    putWord(valueLength);
    putWord(type);
    for (char16_t c : key) putWord(WORD(c));
    putWord(0);
    // The value starts aligned too. For the root, 6 header bytes, 15 key characters and the
    // terminator make 38, padded to 40.
    align();
    const auto* v = static_cast<const unsigned char*>(value);
    bytes_.insert(bytes_.end(), v, v + valueBytes);
    return at;
  }
  // Must come after the last child, since the length is everything written from the node's start
  // up to now. Padding that follows is not part of it.
  void end(size_t at) {
    WORD length = WORD(bytes_.size() - at);
    std::memcpy(&bytes_[at], &length, sizeof length);
  }
  size_t string(std::u16string_view key, std::u16string_view value) {
    std::u16string text(value);
    // A text node (type 1) gives its value length in characters with the terminator, while the
    // bytes copied are twice that. An empty string thus has length 1 and 2 bytes.
    size_t at = begin(key, 1, text.c_str(), WORD(text.size() + 1), (text.size() + 1) * sizeof(char16_t));
    end(at);
    return at;
  }
  std::vector<unsigned char> take() { return std::move(bytes_); }

 private:
  void putWord(WORD w) {
    bytes_.push_back(static_cast<unsigned char>(w & 0xFF));
    bytes_.push_back(static_cast<unsigned char>(w >> 8));
  }
  void align() {
    while (bytes_.size() % 4) bytes_.push_back(0);
  }
  std::vector<unsigned char> bytes_;
};

std::vector<unsigned char> buildVersionInfo(const VersionResource& v) {
  VS_FIXEDFILEINFO fixed{};
  fixed.dwSignature = VS_FFI_SIGNATURE;
  fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
  fixed.dwFileVersionMS = DWORD(v.fileVersion[0]) << 16 | v.fileVersion[1];
  fixed.dwFileVersionLS = DWORD(v.fileVersion[2]) << 16 | v.fileVersion[3];
  fixed.dwProductVersionMS = DWORD(v.productVersion[0]) << 16 | v.productVersion[1];
  fixed.dwProductVersionLS = DWORD(v.productVersion[2]) << 16 | v.productVersion[3];
  fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
  fixed.dwFileOS = VOS_NT_WINDOWS32;
  fixed.dwFileType = VFT_DLL;
  auto versionText = [](const WORD (&parts)[4]) {
    std::string s = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
                    std::to_string(parts[3]);
    return std::u16string(s.begin(), s.end());
  };

  Block block;
  // The root is the one node holding both a binary value and children. It stays open until the
  // end, so that its length covers the whole block.
  size_t root = block.begin(u"VS_VERSION_INFO", 0, &fixed, sizeof fixed, sizeof fixed);
  size_t strings = block.begin(u"StringFileInfo", 1, nullptr, 0, 0);
  // The key is the language and code page in hex, 0409 and 04B0, and has to agree with the
  // Translation value below, from which callers build the path to the strings.
  size_t table = block.begin(u"040904B0", 1, nullptr, 0, 0);
  struct Entry {
    const char16_t* key;
    std::u16string value;
  };
  const Entry entries[] = {
      {u"CompanyName", v.companyName ? v.companyName : u""},
      {u"FileDescription", v.fileDescription ? v.fileDescription : u""},
      {u"FileVersion", versionText(v.fileVersion)},
      {u"LegalCopyright", v.legalCopyright ? v.legalCopyright : u""},
      {u"ProductName", v.productName ? v.productName : u""},
      {u"ProductVersion", versionText(v.productVersion)},
  };
  for (const auto& e : entries) block.string(e.key, e.value);
  block.end(table);
  block.end(strings);
  size_t vars = block.begin(u"VarFileInfo", 1, nullptr, 0, 0);
  // 1200 is 0x04B0, so the two halves spell the same pair as the string table's key.
  const DWORD translation = 0x0409 | DWORD(1200) << 16;  // U.S. English, Unicode
  block.end(block.begin(u"Translation", 0, &translation, sizeof translation, sizeof translation));
  block.end(vars);
  block.end(root);
  return block.take();
}

// The version block of a module file; false with the last error set when there is none.
bool versionInfo(LPCWSTR fileName, std::vector<unsigned char>* out) {
  if (!fileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  bool hasVersion = false;
  // The block is built inside the callback, so nothing keeps the table pointer after it. The
  // returned flag separates a module without a version from a path that is no module.
  bool module = withModuleFileResources(fileName, [&](const ResourceTable* table) {
    if (table && table->version) {
      *out = buildVersionInfo(*table->version);
      hasVersion = true;
    }
  });
  if (hasVersion) return true;
  if (module) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  // A plain file of the machine carries no version resource.
  std::error_code error;
  auto host = hostPath(fileName);
  bool exists = !host.empty() && std::filesystem::is_regular_file(host, error);
  SetLastError(exists ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_FILE_NOT_FOUND);
  return false;
}

// A parsed view of one node. Its pointers lead into the caller's block, and only the key is a
// copy.
struct Node {
  const unsigned char* at;
  size_t length;  // bounded by the parent
  WORD valueLength;
  WORD type;
  std::u16string key;
  const unsigned char* value;
  size_t valueBytes;
  const unsigned char* children;
  const unsigned char* end;
};

// Reads byte by byte, low byte first, so p needs no alignment.
WORD word(const unsigned char* p) { return WORD(p[0] | p[1] << 8); }

size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

// Reads the node at offset within [base, limit); false when it does not fit.
bool readNode(const unsigned char* base, size_t offset, size_t limit, Node* node) {
  if (offset + 6 > limit) return false;
  const unsigned char* p = base + offset;
  size_t length = word(p);
  // A length below the 6-byte header is refused, which also guarantees that a walk over siblings
  // moves forward.
  if (length < 6 || offset + length > limit) return false;
  node->at = p;
  node->length = length;
  node->valueLength = word(p + 2);
  node->type = word(p + 4);
  node->key.clear();
  size_t at = 6;
  for (;; at += 2) {
    // The key's terminator has to lie inside the node, or the node is refused.
    if (at + 2 > length) return false;
    WORD c = word(p + at);
    if (!c) break;
    node->key += char16_t(c);
  }
  at = align4(at + 2);
  // Undoes the two units of the value length: characters for text, bytes for binary. What runs
  // past the node is cut below, which matters for a block that was truncated to a short buffer.
  size_t valueBytes = node->type == 1 ? size_t(node->valueLength) * 2 : node->valueLength;
  if (at > length) at = length;
  if (at + valueBytes > length) valueBytes = length - at;
  node->value = p + at;
  node->valueBytes = valueBytes;
  node->children = p + std::min(align4(at + valueBytes), length);
  node->end = p + length;
  return true;
}

}  // namespace
}  // namespace winapi

using namespace winapi;

extern "C" {

DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle) *lpdwHandle = 0;
  std::vector<unsigned char> block;
  if (!versionInfo(lptstrFilename, &block)) return 0;
  return DWORD(block.size());
}

BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData) {
  if (!lpData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<unsigned char> block;
  if (!versionInfo(lptstrFilename, &block)) return FALSE;
  // A short buffer gets the block cut to its size, with the root's length cut too.
  size_t n = std::min<size_t>(dwLen, block.size());
  // Fewer than 6 bytes cannot hold even the root's header.
  if (n < 6) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (n < block.size()) {
    // VerQueryValueW takes the root's length as its bound, so the cut length keeps it inside the
    // caller's buffer.
    WORD length = WORD(n);
    std::memcpy(block.data(), &length, sizeof length);
  }
  std::memcpy(lpData, block.data(), n);
  return TRUE;
}

BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
  if (!pBlock || !lpSubBlock || !lplpBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* base = static_cast<const unsigned char*>(pBlock);
  Node node;
  // The block carries no separate size, so the root's own length serves as the limit.
  if (!readNode(base, 0, word(base), &node)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return FALSE;
  }
  std::u16string_view path(lpSubBlock);
  while (!path.empty()) {
    while (!path.empty() && path.front() == u'\\') path.remove_prefix(1);
    if (path.empty()) break;
    size_t cut = path.find(u'\\');
    std::u16string_view part = path.substr(0, cut);
    path = cut == std::u16string_view::npos ? std::u16string_view() : path.substr(cut);
    bool found = false;
    const unsigned char* child = node.children;
    while (child + 6 <= node.end) {
      Node next;
      if (!readNode(base, size_t(child - base), size_t(node.end - base), &next)) break;
      if (text::equalNoCase(next.key, part)) {
        node = next;
        found = true;
        break;
      }
      // The next sibling starts at the following 4-byte boundary, counted from the block's start
      // as the writer did.
      child = base + align4(size_t(next.end - base));
    }
    if (!found) {
      SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
      return FALSE;
    }
  }
  // Pure containers such as StringFileInfo have no value, so naming one alone fails.
  if (node.valueBytes == 0) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  *lplpBuffer = const_cast<unsigned char*>(node.value);
  // Strings count characters, other values bytes.
  if (puLen) *puLen = node.type == 1 ? UINT(node.valueBytes / 2) : UINT(node.valueBytes);
  return TRUE;
}

}  // extern "C"
