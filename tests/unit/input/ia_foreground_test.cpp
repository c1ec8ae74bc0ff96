// The game foreground test against the headless desktop's foreground window.
#include <string>

#include <gtest/gtest.h>

#include "input/game_foreground.h"
#include "platform/headless/os_desktop.h"

namespace tessaryn::input {
namespace {

using headless::os_desktop;

constexpr os::HWND kWindow = 0x4242;

// The headless desktop is shared by the whole process, so it is reset on both sides of each test.
// Otherwise a window, the foreground handle or an unused planned failure could change the result
// of a later test.
class GameForeground : public ::testing::Test {
 protected:
  void SetUp() override { os_desktop().reset(); }
  void TearDown() override { os_desktop().reset(); }

  // Cases call this repeatedly with no reset between them, so each call must leave the same handle
  // carrying the new title.
  static bool in_front_with_title(const std::u16string& title) {
    os_desktop().add_window(kWindow, title);
    os_desktop().set_foreground_window(kWindow);
    return is_roblox_foreground();
  }
};

TEST_F(GameForeground, NoWindowOrNoTitleIsNotTheGame) {
  os_desktop().set_foreground_window(0);
  EXPECT_FALSE(is_roblox_foreground());
  EXPECT_FALSE(in_front_with_title(u""));
  os_desktop().set_window_title(kWindow, u"Roblox");
  // The title already matches here, so the false answer can come only from the failed read. The
  // true answer after it shows that one failure is not remembered.
  os_desktop().fail_next(headless::OsFn::GetWindowText, os::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(is_roblox_foreground()) << "a failed read";
  EXPECT_TRUE(is_roblox_foreground()) << "the next read succeeds";
}

TEST_F(GameForeground, TitleContainsTheWordInAnyAsciiCase) {
  const struct {
    std::u16string title;
    bool game;
  } cases[] = {
      {u"Roblox", true},
      {u"ROBLOX", true},
      {u"rObLoX Player", true},
      {u"My game - roblox", true},
      {u"xxrobloxxx - Web Browser", true},
      {u"\xD800Roblox\xDC00", true},
      {u"\xFF32\xFF2F\xFF22\xFF2C\xFF2F\xFF38", false},  // full-width letters
      {u"Rob lox", false},
      {u"Rob-lox", false},
      {u"R\u200Boblox", false},
      {u"Notepad", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_front_with_title(c.title), c.game) << base::utf16_to_utf8_lossy(c.title);
}

TEST_F(GameForeground, OnlyTheFirst511UnitsAreTested) {
  // 505 + 6 = 511, so the word's last letter is the last unit tested. One more unit in front
  // pushes the x out.
  EXPECT_TRUE(in_front_with_title(std::u16string(505, u'a') + u"Roblox"));
  EXPECT_FALSE(in_front_with_title(std::u16string(506, u'a') + u"Roblox"));
  // The cut falls inside a surrogate pair after the word.
  EXPECT_TRUE(in_front_with_title(u"Roblox" + std::u16string(504, u'a') + u"\U0001F600"));
}

}  // namespace
}  // namespace tessaryn::input
