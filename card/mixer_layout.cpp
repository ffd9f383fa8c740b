// The card's mixer as a person reads it, and its configuration block.
#include "card/mixer_device.h"

#include "lang/string_ids.h"

#include <cstring>

namespace card {

namespace {

constexpr WORD kMid = 0x0180;  // the maker's ids
constexpr WORD kPidMixer = 0x8044;
constexpr WORD kPidWaveOut = 0x8041;
constexpr WORD kPidWaveIn = 0x8042;
constexpr WORD kPidSynth = 0x8042;
constexpr WORD kPidAux = 0x8040;
constexpr DWORD kVersion = 0x0400;

// Top of the volume and tone range. Half of it, 0x7FFF after integer division, is where the tone
// controls start.
constexpr DWORD kFull = 0xFFFF;
constexpr DWORD kVolumeSteps = 32;  // the card's faders move in 32 steps

// No flags are set, so a volume is not uniform and its channels may differ. A binding names the
// device type and index that the fader goes with; rows built without one carry nullopt.
MixerControlRow volume(SHORT name, DWORD initial, std::optional<VolumeBinding> binding = std::nullopt) {
  return {MIXERCONTROL_CONTROLTYPE_VOLUME, 0, IDS_MIX_VOLUME, name, 0, kFull, kVolumeSteps, initial, binding};
}

// Uniform means one value for all channels of the line. The range is 0 to 1, and an initial 1
// starts the line muted.
MixerControlRow mute(SHORT name, DWORD initial = 0) {
  return {MIXERCONTROL_CONTROLTYPE_MUTE, MIXERCONTROL_CONTROLF_UNIFORM, IDS_MIX_MUTE, name, 0, 1, 0, initial, {}};
}

MixerControlRow tone(DWORD type, SHORT shortName, SHORT name) {
  return {type, MIXERCONTROL_CONTROLF_UNIFORM, shortName, name, 0, kFull, 16, kFull / 2, {}};
}

// A source line always has two channels here. The index numbers it within its destination, so it
// starts at 0 again for the next destination, unlike the line id, which is the row's position in
// the whole list.
MixerLineRow source(BYTE destination, BYTE index, DWORD component, SHORT shortName, SHORT name,
                    std::vector<MixerControlRow> controls, WORD targetType = MIXERLINE_TARGETTYPE_UNDEFINED,
                    WORD targetPid = 0, SHORT targetName = 0) {
  return {destination, index, 2, component, shortName, name, targetType, targetPid, targetName, std::move(controls), {}};
}

// Row order is part of the format: a line's id is its position in this list. Destinations must
// come first, because buildMixerBlock counts them and takes that count as the id of the first
// source line.
MixerLayout makeLayout() {
  MixerLayout layout{kMid, kPidMixer, kVersion, IDS_PRODUCT_MIXER, {}};
  auto& lines = layout.lines;

  // Destinations.
  lines.push_back({0, 0, 2, MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, IDS_MIX_SPEAKERS, IDS_MIX_SPEAKERS_NAME,
                   MIXERLINE_TARGETTYPE_UNDEFINED, 0, 0,
                   {volume(IDS_MIX_MASTER_VOLUME, 0xC000), mute(IDS_MIX_MASTER_MUTE),
                    tone(MIXERCONTROL_CONTROLTYPE_BASS, IDS_MIX_BASS, IDS_MIX_BASS_NAME),
                    tone(MIXERCONTROL_CONTROLTYPE_TREBLE, IDS_MIX_TREBLE, IDS_MIX_TREBLE_NAME)},
                   {}});
  // The MULTIPLE flag is what makes buildMixerBlock write item texts for this control. Its range 0
  // to 4 and its 5 steps are written by hand and have to agree with the number of mux items on the
  // recording line below.
  MixerControlRow mux{MIXERCONTROL_CONTROLTYPE_MUX,
                      MIXERCONTROL_CONTROLF_UNIFORM | MIXERCONTROL_CONTROLF_MULTIPLE,
                      IDS_MIX_SOURCE, IDS_MIX_RECORD_SOURCE, 0, 4, 5, 0, {}};
  // The last list holds the mux items as component types. Each needs a source row with destination
  // 1 and the same type further down, or its text gets no line name.
  lines.push_back({1, 0, 2, MIXERLINE_COMPONENTTYPE_DST_WAVEIN, IDS_MIX_RECORDING, IDS_MIX_RECORDING_NAME,
                   MIXERLINE_TARGETTYPE_WAVEIN, kPidWaveIn, IDS_PRODUCT_WAVE_IN,
                   {mux, volume(IDS_MIX_RECORD_VOLUME, 0x8000)},
                   {MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, MIXERLINE_COMPONENTTYPE_SRC_LINE,
                    MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER,
                    MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY}});

  // What the speakers play.
  lines.push_back(source(0, 0, MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, IDS_MIX_WAVE, IDS_MIX_WAVE_NAME,
                         {volume(IDS_MIX_WAVE_VOLUME, kFull, VolumeBinding{DeviceType::WaveOut, 0}),
                          mute(IDS_MIX_WAVE_MUTE)},
                         MIXERLINE_TARGETTYPE_WAVEOUT, kPidWaveOut, IDS_PRODUCT_WAVE_OUT));
  lines.push_back(source(0, 1, MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER, IDS_MIX_SYNTH, IDS_MIX_SYNTH_NAME,
                         {volume(IDS_MIX_SYNTH_VOLUME, 0xC000), mute(IDS_MIX_SYNTH_MUTE)},
                         MIXERLINE_TARGETTYPE_MIDIOUT, kPidSynth, IDS_PRODUCT_SYNTH));
  lines.push_back(source(0, 2, MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, IDS_MIX_CD, IDS_MIX_CD_NAME,
                         {volume(IDS_MIX_CD_VOLUME, 0xC000), mute(IDS_MIX_CD_MUTE)}));
  lines.push_back(source(0, 3, MIXERLINE_COMPONENTTYPE_SRC_LINE, IDS_MIX_LINE, IDS_MIX_LINE_NAME,
                         {volume(IDS_MIX_LINE_VOLUME, 0x8000), mute(IDS_MIX_LINE_MUTE)}));
  // The microphone starts at about half volume and is the one speaker source that begins muted.
  lines.push_back(source(0, 4, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, IDS_MIX_MIC, IDS_MIX_MIC_NAME,
                         {volume(IDS_MIX_MIC_VOLUME, 0x8000), mute(IDS_MIX_MIC_MUTE, 1)}));
  lines.push_back(source(0, 5, MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY, IDS_MIX_AUX, IDS_MIX_AUX_NAME,
                         {volume(IDS_MIX_AUX_VOLUME, kFull, VolumeBinding{DeviceType::Aux, 0}),
                          mute(IDS_MIX_AUX_MUTE)},
                         MIXERLINE_TARGETTYPE_AUX, kPidAux, IDS_PRODUCT_AUX));

  // What the recording multiplexer chooses from, in its item order.
  lines.push_back(source(1, 0, MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, IDS_MIX_MIC, IDS_MIX_MIC_NAME, {}));
  // Recording sources carry no controls of their own; level and choice sit on the recording line.
  // They exist so that the multiplexer items have lines to refer to.
  lines.push_back(source(1, 1, MIXERLINE_COMPONENTTYPE_SRC_LINE, IDS_MIX_LINE, IDS_MIX_LINE_NAME, {}));
  lines.push_back(source(1, 2, MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, IDS_MIX_CD, IDS_MIX_CD_NAME, {}));
  lines.push_back(source(1, 3, MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER, IDS_MIX_SYNTH, IDS_MIX_SYNTH_NAME, {},
                         MIXERLINE_TARGETTYPE_MIDIOUT, kPidSynth, IDS_PRODUCT_SYNTH));
  lines.push_back(source(1, 4, MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY, IDS_MIX_AUX, IDS_MIX_AUX_NAME, {},
                         MIXERLINE_TARGETTYPE_AUX, kPidAux, IDS_PRODUCT_AUX));
  return layout;
}

// Copies bytes instead of storing through a cast pointer, so the offset need not be aligned for T.
// There is no bounds check: offset plus the size of T must lie within the block. Callers name T
// explicitly to fix the field's width.
template <class T>
void put(std::vector<uint8_t>& block, size_t offset, T value) {
  std::memcpy(block.data() + offset, &value, sizeof value);
}

}  // namespace

// Built on the first call and kept until the program ends, so the control pointers that
// buildMixerBlock takes from it stay valid.
const MixerLayout& defaultMixerLayout() {
  static const MixerLayout layout = makeLayout();
  return layout;
}

// Counts first, then fills a block of header, lines, controls and item texts. The default layout
// has 13 lines, 18 controls and 10 texts: controls begin at 32 + 28 * 13 = 396, texts at 396 + 68
// * 18 = 1620, and the block is 1740 bytes. The result points into the layout, which must outlive
// it unchanged.
BuiltMixer buildMixerBlock(const MixerLayout& layout) {
  constexpr size_t kHeader = 32, kLine = 28, kControl = 68, kText = 12;
  BuiltMixer built;
  const auto& lines = layout.lines;
  DWORD destinations = 0;
  for (const auto& line : lines)
    if (line.componentType < MIXERLINE_COMPONENTTYPE_SRC_FIRST) ++destinations;
  size_t controls = 0, texts = 0;
  // Texts are counted per line but written per list control, so a line with mux items must have
  // exactly one MULTIPLE control for the count to fit.
  for (const auto& line : lines) {
    controls += line.controls.size();
    texts += line.muxItems.size() * line.channels;
  }
  size_t controlTable = kHeader + kLine * lines.size();
  size_t textTable = controlTable + kControl * controls;
  auto& block = built.block;
  // Zero filling matters: several bytes inside the line and control records are not written below
  // and stay zero.
  block.assign(textTable + kText * texts, 0);

  put<DWORD>(block, 0, DWORD(block.size()));
  put<WORD>(block, 4, layout.mid);
  put<WORD>(block, 6, layout.pid);
  put<DWORD>(block, 8, layout.version);
  put<DWORD>(block, 12, layout.productName);
  put<DWORD>(block, 16, 0);
  put<DWORD>(block, 20, destinations);
  put<DWORD>(block, 24, DWORD(lines.size()));
  put<DWORD>(block, 28, DWORD(controls));

  // Both run on across all lines: control ids are numbered through the whole block, and texts are
  // appended one after another.
  size_t controlId = 0, textAt = textTable;
  for (size_t id = 0; id < lines.size(); ++id) {
    const auto& line = lines[id];
    size_t at = kHeader + kLine * id;
    // Only a destination counts the sources that feed it: 6 for the speakers and 5 for recording
    // in the default layout. A source keeps 0.
    BYTE connections = 0;
    if (line.componentType < MIXERLINE_COMPONENTTYPE_SRC_FIRST)
      for (size_t other = destinations; other < lines.size(); ++other)
        if (lines[other].destination == line.destination) ++connections;
    block[at + 0] = line.destination;
    block[at + 1] = line.source;
    block[at + 2] = line.channels;
    block[at + 3] = connections;
    block[at + 4] = BYTE(line.controls.size());
    put<DWORD>(block, at + 8, 0);
    put<SHORT>(block, at + 12, line.shortName);
    put<SHORT>(block, at + 14, line.name);
    put<DWORD>(block, at + 16, line.componentType);
    put<WORD>(block, at + 20, line.targetType);
    put<WORD>(block, at + 22, line.targetPid);
    put<SHORT>(block, at + 24, line.targetName);

    for (const auto& control : line.controls) {
      size_t c = controlTable + kControl * controlId++;
      bool list = (control.flags & MIXERCONTROL_CONTROLF_MULTIPLE) != 0;
      BYTE items = list ? BYTE(line.muxItems.size()) : 0;
      put<DWORD>(block, c + 0, control.type);
      put<DWORD>(block, c + 4, control.flags);
      // The owning line's id is stored in one byte, which limits a layout to 256 lines.
      block[c + 8] = BYTE(id);
      block[c + 9] = items;
      put<SHORT>(block, c + 10, control.shortName);
      put<SHORT>(block, c + 12, control.name);
      put<DWORD>(block, c + 16, control.minimum);
      put<DWORD>(block, c + 20, control.maximum);
      put<DWORD>(block, c + 40, control.steps);
      if (list) {
        // One text per item for each channel a request may name.
        put<DWORD>(block, c + 64, DWORD(textAt));
        for (BYTE channel = 0; channel < line.channels; ++channel) {
          for (DWORD component : line.muxItems) {
            // Finds the source line of this destination with the item's type. For the compact disc
            // item of recording, the search starts at id 2, passes the six speaker sources and
            // stops at 10. Without a match the id equals the number of lines and the name is 0.
            size_t sourceId = destinations;
            while (sourceId < lines.size() &&
                   !(lines[sourceId].destination == line.destination && lines[sourceId].componentType == component))
              ++sourceId;
            put<DWORD>(block, textAt, DWORD(sourceId));
            put<DWORD>(block, textAt + 4, component);
            put<SHORT>(block, textAt + 8, sourceId < lines.size() ? lines[sourceId].name : 0);
            textAt += kText;
          }
        }
      }
      // Pushed in the same order as controlId grows, so the entry at index n describes control n
      // of the block.
      built.controls.push_back(&control);
    }
  }
  return built;
}

}  // namespace card
