#include "host/zkctl/midi_file.h"

#include <glib.h>
#include <smf.h>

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

}  // namespace

std::optional<MidiSong> loadMidiFile(const std::filesystem::path& path, std::string* error) {
  GLogFunc previous = g_log_set_default_handler(capture, nullptr);
  {
    std::lock_guard guard(logMutex);
    lastLog.clear();
  }
  smf_t* smf = smf_load(path.c_str());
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
  while ((event = smf_get_next_event(smf)) != nullptr) {
    if (smf_event_is_metadata(event)) {
      // FF 51 03: set tempo; libsmf has already applied it to the times.
      if (event->midi_buffer_length >= 2 && event->midi_buffer[1] == 0x51) ++song.tempoChanges;
      continue;
    }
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
