/*
 * Turns a Standard MIDI File into a flat, time-ordered list of messages. A walk over the chunk
 * headers comes first, and only a file that passes it reaches smf_load. While that call runs,
 * glib's default log handler is swapped, so that the library's last complaint can be added to the
 * error text. The loaded events are then copied out, metadata left aside, and the library's song
 * is freed, so the result owns its bytes.
 */
#include "host/zkctl/midi_file.h"

#include <glib.h>
#include <smf.h>

#include <cstring>
#include <fstream>
#include <mutex>

namespace zkctl {

namespace {

// libsmf reports through glib's log; its last complaint goes into our message.
std::mutex logMutex;
std::string lastLog;

void capture(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  std::lock_guard guard(logMutex);
  lastLog = message ? message : "";
}

// What libsmf would refuse in its header and chunk parsing is refused here
// first: libsmf leaks the song it had begun on those paths.
bool checkChunks(const std::filesystem::path& path, std::string* why) {
  std::error_code failed;
  const uint64_t size = std::filesystem::file_size(path, failed);
  std::ifstream in(path, std::ios::binary);
  if (!in || failed) {
    *why = "cannot open it";
    return false;
  }
  auto be32 = [](const unsigned char* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; };
  unsigned char header[14];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header) || std::memcmp(header, "MThd", 4) != 0 ||
      be32(header + 4) < 6) {
    *why = "it does not begin with an \"MThd\" header";
    return false;
  }
  const unsigned tracks = unsigned(header[10]) << 8 | header[11];
  // The first chunk starts after the 8-byte prefix plus the declared header length, which may be
  // more than 6: a length of 6 gives 14, a length of 10 gives 18.
  uint64_t at = 8 + uint64_t(be32(header + 4));
  for (unsigned found = 0; found < tracks;) {
    unsigned char chunk[8];
    in.seekg(std::streamoff(at));
    if (at + 8 > size || !in.read(reinterpret_cast<char*>(chunk), sizeof chunk)) {
      *why = "it ends before its " + std::to_string(tracks) + " tracks do";
      return false;
    }
    // Chunks of other types are stepped over by their length and do not count towards the header's
    // track number.
    if (std::memcmp(chunk, "MTrk", 4) == 0) ++found;
    at += 8 + uint64_t(be32(chunk + 4));
    if (at > size) {
      *why = "its last track runs past the end of the file";
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<MidiSong> loadMidiFile(const std::filesystem::path& path, std::string* error) {
  if (std::string why; !checkChunks(path, &why)) {
    *error = "cannot read " + path.string() + " as a Standard MIDI File: " + why;
    return std::nullopt;
  }
  GLogFunc previous = g_log_set_default_handler(capture, nullptr);
  {
    std::lock_guard guard(logMutex);
    lastLog.clear();
  }
  smf_t* smf = smf_load(path.c_str());
  // The handler is put back before the result is looked at, so success and failure both leave glib
  // as it was.
  g_log_set_default_handler(previous, nullptr);
  if (!smf) {
    std::lock_guard guard(logMutex);
    *error = "cannot read " + path.string() + " as a Standard MIDI File" + (lastLog.empty() ? "" : ": " + lastLog);
    return std::nullopt;
  }
  MidiSong song;
  song.tracks = smf->number_of_tracks;
  song.length = smf_get_length_seconds(smf);
  smf_event_t* event;
  // libsmf hands out the events of all tracks merged by time, which is what puts song.events in
  // order.
  while ((event = smf_get_next_event(smf)) != nullptr) {
    if (smf_event_is_metadata(event)) {
      // FF 51 03: set tempo; libsmf has already applied it to the times.
      if (event->midi_buffer_length >= 2 && event->midi_buffer[1] == 0x51) ++song.tempoChanges;
      continue;
    }
    // playSong reads bytes[0] without a check, so an empty message must not get into the list.
    if (event->midi_buffer_length <= 0) continue;
    MidiEvent message;
    message.seconds = event->time_seconds;
    message.bytes.assign(event->midi_buffer, event->midi_buffer + event->midi_buffer_length);
    song.events.push_back(std::move(message));
  }
  smf_delete(smf);
  if (song.events.empty()) {
    *error = path.string() + " holds no MIDI messages to play";
    return std::nullopt;
  }
  return song;
}

}  // namespace zkctl
