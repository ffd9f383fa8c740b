// The configuration dialog and the about box: what they show, which input
// they take, and the messages of a failed start.
#include "tests/setup_flows/flow_fixture.h"

namespace flows {
namespace {

// Opens the configuration dialog over prepared registry values, card settings and screen sizes,
// and checks what it shows and how it reacts to input. The table-driven tests rebuild or overwrite
// the state they depend on for each case, then open the dialog, inspect it and end it before the
// next case starts. Ending it means both closing the window and collecting the result of the modal
// call, which runs beside the test. Help calls, message boxes and unhandled system commands are
// read from the records the automation interface keeps.
TEST_F(FlowTest, PortAndInterruptTexts) {
  struct Case {
    const char* label;
    std::optional<DWORD> port, interrupt;
    const char16_t* portText;
    const char16_t* interruptText;
  } cases[] = {
      {"usual settings", 0x220, 5, u"220h", u"5"},
      {"four hexadecimal digits", 0x1000, 10, u"1000h", u"10"},
      {"at least three digits", 0x30, 0, u"030h", u"0"},
      {"recorded as none", 0xFFFF, 16, u"", u""},
      {"never recorded", std::nullopt, std::nullopt, u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Deleting the whole service key first keeps a port or interrupt of the previous case from
    // showing in a case that records none.
    bench().deleteTree(kServiceKey);
    bench().createKey(kDevice0Key);
    if (c.port) bench().setDword(kDevice0Key, u"Port", *c.port);
    if (c.interrupt) bench().setDword(kDevice0Key, u"Interrupt", *c.interrupt);
    auto dialog = openConfigure();
    ASSERT_TRUE(dialog);
    // The port is shown in hexadecimal, padded to three digits and followed by h, so 0x30 becomes
    // 030h while 0x1000 keeps its four digits. The interrupt is decimal, so 10 stays 10. The
    // values 0xFFFF and 16 give empty texts, just as missing values do.
    EXPECT_EQ(dialog->control(kPort)->text, c.portText);
    EXPECT_EQ(dialog->control(kInterrupt)->text, c.interruptText);
    ASSERT_TRUE(ui::close(dialog->hwnd));
    ASSERT_TRUE(configureResult());
  }
}

TEST_F(FlowTest, JoystickBoxFollowsTheSetting) {
  struct Case {
    const char* label;
    std::optional<DWORD> value;
    bool ticked;
  } cases[] = {{"off", 0, false}, {"on", 1, true}, {"not recorded", std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bench().deleteTree(kServiceKey);
    bench().createKey(kDevice0Key);
    if (c.value) bench().setDword(kDevice0Key, u"Joystick", *c.value);
    auto dialog = openConfigure();
    ASSERT_TRUE(dialog);
    // A missing value counts as on, so the box is clear only when a 0 is recorded.
    EXPECT_EQ(dialog->control(kJoystick)->checked, c.ticked);
    ASSERT_TRUE(ui::close(dialog->hwnd));
    ASSERT_TRUE(configureResult());
  }
}

TEST_F(FlowTest, WavesetListFromTheLibrary) {
  setText(bench(), kWavesetKey + u"\\0002", u"Title", u"General MIDI");
  // The key names are hexadecimal numbers: 000a is waveset 10 and 00fe is 254. "current" holds the
  // number itself, so 10 has to select the item at index 1.
  setText(bench(), kWavesetKey + u"\\000a", u"Title", u"Orchestra");
  setText(bench(), kWavesetKey + u"\\00fe", u"Title", u"Drums");
  bench().setDword(kWavesetKey, u"current", 10);
  auto dialog = openConfigure();
  ASSERT_TRUE(dialog);
  const auto* list = dialog->control(kWavesets);
  ASSERT_EQ(list->items.size(), 3u);
  EXPECT_EQ(list->items[0].text, u"General MIDI");
  EXPECT_EQ(list->items[0].data, 2);
  EXPECT_EQ(list->items[1].text, u"Orchestra");
  EXPECT_EQ(list->items[1].data, 10);
  EXPECT_EQ(list->items[2].data, 254);
  EXPECT_EQ(list->selection, 1) << "\"current\" is 10";

  // OK stores the chosen item's number.
  ASSERT_TRUE(ui::select(dialog->hwnd, kWavesets, 2));
  ASSERT_TRUE(ui::click(dialog->hwnd, IDOK));
  EXPECT_EQ(configureResult(), DRVCNF_OK);
  EXPECT_EQ(currentWaveset(), 254u);
}

TEST_F(FlowTest, WavesetListWithoutALibraryOrAMatch) {
  struct Case {
    const char* label;
    bool library;
    std::optional<DWORD> current;
  } cases[] = {{"no library", false, std::nullopt}, {"current names no entry", true, 7}, {"no current", true, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // This removes "current" together with the entries, since both live below the same key.
    bench().deleteTree(kWavesetKey);
    if (c.library) setText(bench(), kWavesetKey + u"\\0002", u"Title", u"General MIDI");
    if (c.current) bench().setDword(kWavesetKey, u"current", *c.current);
    auto dialog = openConfigure();
    ASSERT_TRUE(dialog);
    const auto* list = dialog->control(kWavesets);
    EXPECT_EQ(list->items.size(), c.library ? 1u : 0u);
    // A "current" of 7 matches nothing when the only entry is 2, and the dialog then selects no
    // item instead of falling back to the first.
    EXPECT_EQ(list->selection, -1);
    ASSERT_TRUE(ui::click(dialog->hwnd, IDOK));
    EXPECT_EQ(configureResult(), DRVCNF_OK);
    // Nothing selected: "current" is left as it was.
    EXPECT_EQ(currentWaveset(), c.current);
    // Without a library, OK must not create the waveset key as a side effect.
    EXPECT_EQ(bench().hasKey(kWavesetKey), c.library);
  }
}

// A failed OK shows the message the card's "Configuration Error" selects and
// keeps the dialog open.
TEST_F(FlowTest, FailedOkShowsTheConfigurationError) {
  struct Case {
    const char* label;
    DWORD code;
    std::optional<UINT> message;  // none: no message box
  } cases[] = {
      {"card not found", 1, 6002},         {"interrupt in use", 4, 5},
      {"resource conflict", 0x80000010, 6001}, {"nothing to say", 0xFFFFFFFF, std::nullopt},
      {"recorded as 0", 0, 6015},          {"an unknown code", 0x1234, 6015},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The records outlast a dialog, so they are cleared here for the message box count below to
    // cover this case alone.
    ui::clearRecords();
    bench().cardService().setSettings({0x220, 5, c.code, ERROR_GEN_FAILURE});
    auto dialog = openConfigure();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(ui::click(dialog->hwnd, IDOK));
    if (c.message) {
      auto box = ui::waitForMessageBox();
      ASSERT_TRUE(box);
      EXPECT_EQ(box->owner, nullptr);
      EXPECT_EQ(box->caption, langString(1));
      std::u16string expected = langString(*c.message);
      // Message 6015 has a placeholder for the code, so the expected text is formatted with it;
      // the other messages are compared as they are stored.
      if (*c.message == 6015) {
        WCHAR text[1024];
        wsprintfW(text, expected.c_str(), c.code);
        expected = text;
      }
      EXPECT_EQ(box->text, expected);
      EXPECT_EQ(box->type, UINT(MB_ICONINFORMATION));
      ASSERT_TRUE(ui::answer(box->hwnd, IDOK));
    }
    auto still = ui::waitForDialog(kConfigDialog);
    ASSERT_TRUE(still) << "the dialog stays open";
    // The count comes after the dialog is waiting for input again, so the silent case is checked
    // once the failed OK has been dealt with.
    EXPECT_EQ(ui::messageBoxes().size(), c.message ? 1u : 0u);
    ASSERT_TRUE(ui::click(still->hwnd, IDCANCEL));
    ASSERT_TRUE(configureResult());
  }
}

TEST_F(FlowTest, DialogIsCentredOnTheScreen) {
  // Odd differences show that the halves are truncated toward zero.
  struct Case {
    int width, height;
  } cases[] = {{1024, 768}, {801, 601}, {200, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    ui::setScreenSize(c.width, c.height);
    auto dialog = openConfigure();
    ASSERT_TRUE(dialog);
    LONG w = dialog->rect.right - dialog->rect.left, h = dialog->rect.bottom - dialog->rect.top;
    // For a dialog 300 wide on a screen 801 wide, (300 - 801) / 2 is -250 after truncation, which
    // puts the left edge at 250; rounding down would give 251. On a screen 200 wide the same
    // dialog starts at -50, beyond the left edge, so the position is not clamped.
    EXPECT_EQ(dialog->rect.left, -((w - c.width) / 2));
    EXPECT_EQ(dialog->rect.top, -((h - c.height) / 2));
    ASSERT_TRUE(ui::close(dialog->hwnd));
    ASSERT_TRUE(configureResult());
  }
}

TEST_F(FlowTest, AboutBoxFromTheSystemMenuShowsTheLanguageModulesVersion) {
  auto dialog = openConfigure();
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(ui::systemCommand(dialog->hwnd, 43));
  auto about = ui::waitForDialog(kAboutBox);
  ASSERT_TRUE(about);
  EXPECT_EQ(about->owner, dialog->hwnd);
  // The second part is padded to two digits, the third is shown as it is and the fourth is
  // dropped.
  EXPECT_EQ(about->control(kVersion)->text, u"4.01.12") << "file version 4.1.12.0";
  ASSERT_TRUE(ui::click(about->hwnd, IDOK));
  ASSERT_TRUE(ui::waitForDialog(kConfigDialog));
  EXPECT_TRUE(ui::defaultSystemCommands().empty()) << "43 is the dialog's own";
  ASSERT_TRUE(ui::click(dialog->hwnd, IDCANCEL));
  ASSERT_TRUE(configureResult());
}

TEST_F(FlowTest, OtherSystemCommandsAreLeftToThePlatform) {
  auto dialog = openConfigure();
  ASSERT_TRUE(dialog);
  // The last value has 43 in its low half only, so it shows that the command is compared as a
  // whole and not after masking.
  for (WPARAM command : {WPARAM(42), WPARAM(44), WPARAM(43 | 0x10000)}) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(ui::systemCommand(dialog->hwnd, command));
    // The one window left is the configuration dialog itself.
    EXPECT_EQ(ui::windows().size(), 1u) << "no about box";
  }
  auto left = ui::defaultSystemCommands();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].command, 42u);
  EXPECT_EQ(left[1].command, 44u);
  ASSERT_TRUE(ui::click(dialog->hwnd, IDCANCEL));
  ASSERT_TRUE(configureResult());
}

// Only a command as a whole is a press: with a notification code in the high
// half, OK, Cancel, help and add do nothing.
TEST_F(FlowTest, CommandWithANotificationCodeDoesNothing) {
  // With an installation pending, an OK taken by mistake would create the service, which the check
  // after the loop would notice.
  ASSERT_EQ(bench().driverProc(DRV_INSTALL), DRVCNF_OK);
  auto dialog = openConfigure();
  ASSERT_TRUE(dialog);
  for (int id : {IDOK, IDCANCEL, kHelp, kAddWaveset}) {
    SCOPED_TRACE(id);
    // MAKEWPARAM puts the 1 into the high half, so IDOK arrives as 0x10001.
    ASSERT_TRUE(ui::command(dialog->hwnd, MAKEWPARAM(id, 1), 0));
    auto still = ui::top();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->hwnd, dialog->hwnd);
  }
  EXPECT_FALSE(serviceExists());
  EXPECT_TRUE(ui::helpCalls().empty());
  ASSERT_TRUE(ui::command(dialog->hwnd, 4711, 0)) << "an unknown command is taken and ignored";
  // The same OK without a notification code ends the dialog, so it was the high half that made the
  // earlier one ineffective.
  ASSERT_TRUE(ui::command(dialog->hwnd, IDOK, 0));
  EXPECT_EQ(configureResult(), DRVCNF_OK);
}

TEST_F(FlowTest, HelpButtonOpensTheTopic) {
  auto dialog = openConfigure();
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(ui::click(dialog->hwnd, kHelp));
  auto help = ui::helpCalls();
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(help[0].hwnd, dialog->hwnd);
  EXPECT_EQ(help[0].file, u"zk8040.hlp");
  EXPECT_EQ(help[0].command, UINT(HELP_CONTEXT));
  EXPECT_EQ(help[0].data, 5000u);
  ASSERT_TRUE(ui::click(dialog->hwnd, IDCANCEL));
  ASSERT_TRUE(configureResult());
  help = ui::helpCalls();
  ASSERT_EQ(help.size(), 2u);
  // Ending the dialog adds a second call that closes help, so the result is collected before the
  // calls are read again.
  EXPECT_EQ(help[1].command, UINT(HELP_QUIT));
}

}  // namespace
}  // namespace flows
