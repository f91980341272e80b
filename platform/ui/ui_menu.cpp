// Menus (see ui_menu.h). Menus are records in the model under its lock; an
// item's state keeps the MF_GRAYED and MF_DISABLED bits apart, as the older
// calls set them, so that both GetMenuState and GetMenuItemInfo read back
// what was set.

#include "platform/ui/ui_menu.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <set>

#include "platform/base/plat_error.h"
#include "platform/base/plat_procid.h"
#include "platform/ui/plat_dialog.h"
#include "platform/ui/ui_controls_int.h"

namespace vorn::plat {

using namespace ui;

namespace {

// The MFT_ values here equal the MF_ flags of the same meaning, so make_item can mask type bits
// straight out of the older calls' flags. MF_POPUP and MF_BYPOSITION are in neither this mask nor
// kStateBits and so are not stored in an item.
constexpr UINT kTypeBits =
    MFT_BITMAP | MFT_MENUBARBREAK | MFT_MENUBREAK | MFT_OWNERDRAW | MFT_RADIOCHECK | MFT_SEPARATOR | MFT_RIGHTJUSTIFY;
constexpr UINT kStateBits = MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_HILITE | MF_DEFAULT;
// Size of the structure without its last field. Callers that pass this size have no hbmpItem, so
// the code that fills or reads a MENUITEMINFOA must not touch that field.
constexpr UINT kOldInfoSize = offsetof(MENUITEMINFOA, hbmpItem);

bool is_disabled(const MenuItem& it) { return (it.state & (MF_GRAYED | MF_DISABLED)) != 0; }

// The item that (item, flags) names: by position in m, or by command in m
// and its submenus (lock held).
MenuItem* locate_locked(HMENU m, UINT item, UINT flags, PlatMenu** holder, size_t* index) {
  // The result points into the menu's item list, so it holds only until that list changes or the
  // lock is released. holder and index are written only when an item is found.
  PlatMenu* menu = menu_locked(m);
  if (menu == nullptr) return nullptr;
  if ((flags & MF_BYPOSITION) != 0) {
    if (item >= menu->items.size()) return nullptr;
    if (holder != nullptr) *holder = menu;
    if (index != nullptr) *index = item;
    return &menu->items[item];
  }
  // A submenu chain can lead back to a menu already visited; the set ends the walk there instead
  // of recursing without end.
  std::set<HMENU> seen;
  // Depth first, in item order, and the first match wins: with a submenu holding command 7 at
  // position 0 and a plain item 7 at position 1, the one in the submenu is found. A submenu whose
  // record has gone is passed over.
  std::function<MenuItem*(HMENU)> walk = [&](HMENU at) -> MenuItem* {
    PlatMenu* pm = menu_locked(at);
    if (pm == nullptr || !seen.insert(at).second) return nullptr;
    for (size_t i = 0; i < pm->items.size(); ++i) {
      MenuItem& it = pm->items[i];
      // An item with a submenu does not match by command, whatever its id; it can be reached by
      // position alone.
      if (it.submenu == nullptr && it.id == item) {
        if (holder != nullptr) *holder = pm;
        if (index != nullptr) *index = i;
        return &it;
      }
      if (it.submenu != nullptr)
        if (MenuItem* found = walk(it.submenu)) return found;
    }
    return nullptr;
  };
  return walk(m);
}

// Builds an item from the older calls' flags (lock held). It works on a separate record, so
// callers can give up on failure with the menu's list unchanged.
bool make_item(UINT flags, UINT_PTR id_or_popup, const char* text, MenuItem& out) {
  out = MenuItem{};
  out.type = flags & kTypeBits;
  out.state = flags & kStateBits;
  if ((flags & MF_POPUP) != 0) {
    out.submenu = reinterpret_cast<HMENU>(id_or_popup);
    if (menu_locked(out.submenu) == nullptr) return plat_fail(ERROR_INVALID_MENU_HANDLE);
    // A menu made by plat_create_menu becomes a pop-up once it is hung under an item.
    menu_locked(out.submenu)->popup = true;
    // The same value that plat_menu_item_id answers for an item with a submenu.
    out.id = 0xFFFFFFFFu;
  } else {
    out.id = static_cast<UINT>(id_or_popup);
  }
  if ((out.type & MFT_SEPARATOR) != 0) return true;
  if ((out.type & (MFT_BITMAP | MFT_OWNERDRAW)) != 0) {
    // For these types text need not be a string: the pointer is kept as a number and its
    // characters are not read. What it points to stays the caller's.
    out.data = reinterpret_cast<uintptr_t>(text);
  } else if (text != nullptr) {
    out.text = text;
  }
  return true;
}

HMENU new_menu(bool popup) {
  auto m = std::make_unique<PlatMenu>();
  m->popup = popup;
  // The record's address serves as the handle. It is taken before the move, which empties m but
  // leaves the record where it is.
  HMENU h = m.get();
  auto g = lock();
  model().menus.emplace(h, std::move(m));
  return h;
}

// The way from the menu bar to the item that hit picks: each popup on the
// way and its position in the menu above it; a popup that hit picks ends
// the way (lock held). False when none is found.
bool path_to_locked(HMENU bar, const std::function<bool(const MenuItem&)>& hit,
                    std::vector<std::pair<HMENU, int>>& path) {
  std::set<HMENU> seen;
  // The result alone tells whether something was found: a plain item directly on the bar gives
  // true with an empty path. For a command in popup Export at position 2 of popup File at position
  // 0, the path is (File, 0), (Export, 2).
  std::function<bool(HMENU)> walk = [&](HMENU at) -> bool {
    PlatMenu* pm = menu_locked(at);
    if (pm == nullptr || !seen.insert(at).second) return false;
    for (size_t i = 0; i < pm->items.size(); ++i) {
      const MenuItem& it = pm->items[i];
      if (it.submenu == nullptr) {
        if (hit(it)) return true;
        continue;
      }
      // Pushed before the test so that a popup that is itself the hit ends the path; taken off
      // again when neither it nor anything below it matches.
      path.emplace_back(it.submenu, static_cast<int>(i));
      if (hit(it) || walk(it.submenu)) return true;
      path.pop_back();
    }
    return false;
  };
  return walk(bar);
}

// The way to the popup that holds command (lock held).
bool path_to_locked(HMENU bar, UINT command, std::vector<std::pair<HMENU, int>>& path) {
  return path_to_locked(
      bar, [command](const MenuItem& it) { return it.submenu == nullptr && it.id == command; }, path);
}

// Writes just the fields that fMask asks for (lock held). MIIM_TYPE asks for both the type and the
// text, while MIIM_FTYPE and MIIM_STRING ask for one each.
void fill_info_locked(const MenuItem& it, MENUITEMINFOA& info) {
  if ((info.fMask & (MIIM_FTYPE | MIIM_TYPE)) != 0) info.fType = it.type;
  if ((info.fMask & MIIM_STATE) != 0) info.fState = it.state;
  if ((info.fMask & MIIM_ID) != 0) info.wID = it.id;
  if ((info.fMask & MIIM_SUBMENU) != 0) info.hSubMenu = it.submenu;
  if ((info.fMask & MIIM_DATA) != 0) info.dwItemData = it.data;
  if ((info.fMask & (MIIM_STRING | MIIM_TYPE)) != 0 && (it.type & (MFT_SEPARATOR | MFT_BITMAP | MFT_OWNERDRAW)) == 0) {
    // Without a buffer the call measures: for "Open", cch becomes 4, not counting the terminator,
    // so the caller's buffer needs 5 bytes.
    if (info.dwTypeData == nullptr || info.cch == 0) {
      info.cch = static_cast<UINT>(it.text.size());
    } else {
      // cch is unsigned but copy_text_out takes an int; without the limit a huge cch would turn
      // negative.
      info.cch = static_cast<UINT>(
          copy_text_out(it.text, info.dwTypeData, static_cast<int>(std::min<UINT>(info.cch, INT32_MAX))));
    }
  }
}

// The counterpart of fill_info_locked: fields that fMask leaves out keep their values (lock held).
// The submenu handle is checked first, so a bad one fails before anything in the item has changed.
bool apply_info_locked(MenuItem& it, const MENUITEMINFOA& info) {
  if ((info.fMask & MIIM_SUBMENU) != 0) {
    if (info.hSubMenu != nullptr && menu_locked(info.hSubMenu) == nullptr) return plat_fail(ERROR_INVALID_MENU_HANDLE);
    it.submenu = info.hSubMenu;
  }
  if ((info.fMask & (MIIM_FTYPE | MIIM_TYPE)) != 0) it.type = info.fType & kTypeBits;
  if ((info.fMask & MIIM_STATE) != 0) it.state = info.fState & kStateBits;
  if ((info.fMask & MIIM_ID) != 0) it.id = info.wID;
  if ((info.fMask & MIIM_DATA) != 0) it.data = info.dwItemData;
  // The type was stored above, so this test sees the new type when one was given and the old one
  // otherwise. A null dwTypeData clears the text.
  if ((info.fMask & (MIIM_STRING | MIIM_TYPE)) != 0 && (it.type & (MFT_BITMAP | MFT_OWNERDRAW)) == 0)
    it.text = info.dwTypeData != nullptr ? info.dwTypeData : "";
  return true;
}

bool info_size_ok(const MENUITEMINFOA& info) {
  return info.cbSize == sizeof(MENUITEMINFOA) || info.cbSize == kOldInfoSize;
}

// Marks the windows with a menu bar changed, for a renderer (lock held).
void touch_menus_locked() {
  touch_locked(nullptr);
  // Only a menu bar records its window, and a submenu has no link up to its bar. A change in one
  // menu therefore marks each live window that has a bar, not just the one concerned.
  for (auto& [h, rec] : model().menus)
    if (rec->window != nullptr) touch_locked(live_locked(rec->window));
}

}  // namespace

namespace ui {

// The handle is looked up and not dereferenced, so a null or unknown one gives null. The pointer
// is good while the lock is held and the menu is not destroyed.
PlatMenu* menu_locked(HMENU m) {
  if (m == nullptr) return nullptr;
  auto& menus = model().menus;
  auto it = menus.find(m);
  return it == menus.end() ? nullptr : it->second.get();
}

// Gathers the menu and its submenus breadth first, then erases them together: for bar, File and
// Export nested in that order, doomed grows from one entry to three as the loop runs. The records
// stay in the model until the walk ends, because their items are still being read.
void menu_destroy_locked(HMENU m) {
  std::vector<HMENU> doomed{m};
  std::set<HMENU> seen;
  // The list grows inside the loop, so it is walked by index; push_back could invalidate
  // iterators.
  for (size_t i = 0; i < doomed.size(); ++i) {
    PlatMenu* pm = menu_locked(doomed[i]);
    if (pm == nullptr || !seen.insert(doomed[i]).second) continue;
    for (const MenuItem& it : pm->items)
      if (it.submenu != nullptr) doomed.push_back(it.submenu);
    // The window must not keep the handle of an erased record. The comparison spares a window that
    // has meanwhile been given another bar.
    if (PlatWindow* w = live_locked(pm->window))
      if (w->menu == doomed[i]) w->menu = nullptr;
  }
  for (HMENU h : seen) model().menus.erase(h);
  touch_locked(nullptr);
}

MenuItem* menu_find_command_locked(HMENU m, UINT id, PlatMenu** holder) {
  return locate_locked(m, id, MF_BYCOMMAND, holder, nullptr);
}

// Sends the opening messages on the way to command, then tells whether it can be chosen. The lock
// is released before each message, since the handlers may call the menu functions, which take it
// themselves; what was read before a message must be looked up again after it.
bool menu_command_available(HWND window, UINT command) {
  HMENU bar = nullptr;
  std::vector<std::pair<HMENU, int>> path;
  {
    auto g = lock();
    PlatWindow* w = live_locked(window);
    if (w == nullptr) return false;
    bar = w->menu;
    if (bar == nullptr || !path_to_locked(bar, command, path)) return false;
  }
  plat_send_message(window, WM_INITMENU, reinterpret_cast<WPARAM>(bar), 0);
  for (size_t level = 0; level < path.size(); ++level) {
    plat_send_message(window, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(path[level].first),
                      MAKELPARAM(static_cast<uint16_t>(path[level].second), 0));
    // What the handler did to the menus decides the way on.
    auto g = lock();
    std::vector<std::pair<HMENU, int>> again;
    // A command that has gone, or now lies at another depth, counts as unavailable. Otherwise the
    // new path replaces the old one, so the next message names the popup and position as they are
    // now.
    if (!path_to_locked(bar, command, again) || again.size() != path.size()) return false;
    path = std::move(again);
  }
  auto g = lock();
  // The state is read only after the messages, because applications commonly enable and gray items
  // in WM_INITMENUPOPUP handlers.
  MenuItem* it = locate_locked(bar, command, MF_BYCOMMAND, nullptr, nullptr);
  return it != nullptr && !is_disabled(*it) && (it->type & MFT_SEPARATOR) == 0;
}

// Announces the opening of one popup of the window's bar. Popups above it get no message here, so
// a caller going down several levels calls this once for each level.
bool menu_popup_open(HWND window, HMENU popup) {
  HMENU bar = nullptr;
  std::vector<std::pair<HMENU, int>> path;
  {
    auto g = lock();
    PlatWindow* w = live_locked(window);
    // A null popup has to be refused: it would match the first plain item, whose submenu is null
    // too, and could leave path empty for the path.back() below.
    if (w == nullptr || popup == nullptr) return false;
    bar = w->menu;
    if (bar == nullptr || !path_to_locked(bar, [popup](const MenuItem& it) { return it.submenu == popup; }, path))
      return false;
  }
  // A path of one step means the popup hangs directly from the bar, which is when the menu as a
  // whole is being opened; deeper popups get WM_INITMENUPOPUP alone.
  if (path.size() == 1) plat_send_message(window, WM_INITMENU, reinterpret_cast<WPARAM>(bar), 0);
  plat_send_message(window, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(popup),
                    MAKELPARAM(static_cast<uint16_t>(path.back().second), 0));
  return true;
}

}  // namespace ui

HMENU plat_create_menu() { return new_menu(false); }

HMENU plat_create_popup_menu() { return new_menu(true); }

bool plat_destroy_menu(HMENU menu) {
  auto g = lock();
  if (menu_locked(menu) == nullptr) return plat_fail(ERROR_INVALID_MENU_HANDLE);
  menu_destroy_locked(menu);
  return true;
}

bool plat_is_menu(HMENU menu) {
  auto g = lock();
  return menu_locked(menu) != nullptr;
}

bool plat_append_menu(HMENU menu, UINT flags, UINT_PTR id_or_popup, const char* text) {
  auto g = lock();
  PlatMenu* pm = menu_locked(menu);
  if (pm == nullptr) return plat_fail(ERROR_INVALID_MENU_HANDLE);
  MenuItem it;
  if (!make_item(flags, id_or_popup, text, it)) return false;
  pm->items.push_back(std::move(it));
  touch_menus_locked();
  return true;
}

bool plat_insert_menu(HMENU menu, UINT position, UINT flags, UINT_PTR id_or_popup, const char* text) {
  auto g = lock();
  PlatMenu* pm = menu_locked(menu);
  if (pm == nullptr) return plat_fail(ERROR_INVALID_MENU_HANDLE);
  MenuItem it;
  if (!make_item(flags & ~MF_BYPOSITION, id_or_popup, text, it)) return false;
  if ((flags & MF_BYPOSITION) != 0) {
    // A position past the end is cut to the end: with 3 items, position 9 becomes 3, and
    // 0xFFFFFFFF appends.
    size_t at = std::min<size_t>(position, pm->items.size());
    pm->items.insert(pm->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(it));
  } else {
    PlatMenu* holder = nullptr;
    size_t index = 0;
    if (locate_locked(menu, position, MF_BYCOMMAND, &holder, &index) == nullptr)
      return plat_fail(ERROR_MENU_ITEM_NOT_FOUND);
    // The named command may lie in a submenu, so the new item goes into the menu that holds it,
    // which need not be the one passed in.
    holder->items.insert(holder->items.begin() + static_cast<std::ptrdiff_t>(index), std::move(it));
  }
  touch_menus_locked();
  return true;
}

bool plat_modify_menu(HMENU menu, UINT position, UINT flags, UINT_PTR id_or_popup, const char* text) {
  auto g = lock();
  if (menu_locked(menu) == nullptr) return plat_fail(ERROR_INVALID_MENU_HANDLE);
  MenuItem* at = locate_locked(menu, position, flags & MF_BYPOSITION, nullptr, nullptr);
  if (at == nullptr) return plat_fail(ERROR_MENU_ITEM_NOT_FOUND);
  MenuItem it;
  if (!make_item(flags & ~MF_BYPOSITION, id_or_popup, text, it)) return false;
  // Remembered before the item is overwritten, since the old submenu is destroyed only after the
  // new item is in place. If the new item holds the same submenu, destroying it would leave the
  // item with a dead handle.
  HMENU old = at->submenu;
  *at = std::move(it);
  if (old != nullptr && old != at->submenu && menu_locked(old) != nullptr) menu_destroy_locked(old);
  touch_menus_locked();
  return true;
}

namespace {

// DeleteMenu (destroy: the item's submenu goes too) and RemoveMenu.
bool take_item(HMENU menu, UINT position, UINT flags, bool destroy) {
  auto g = lock();
  if (menu_locked(menu) == nullptr) return plat_fail(ERROR_INVALID_MENU_HANDLE);
  PlatMenu* holder = nullptr;
  size_t index = 0;
  MenuItem* it = locate_locked(menu, position, flags, &holder, &index);
  if (it == nullptr) return plat_fail(ERROR_MENU_ITEM_NOT_FOUND);
  // Copied before the erase, which makes the item pointer invalid.
  HMENU sub = it->submenu;
  holder->items.erase(holder->items.begin() + static_cast<std::ptrdiff_t>(index));
  if (destroy && sub != nullptr) menu_destroy_locked(sub);
  touch_menus_locked();
  return true;
}

}  // namespace

bool plat_delete_menu(HMENU menu, UINT position, UINT flags) { return take_item(menu, position, flags, true); }

bool plat_remove_menu(HMENU menu, UINT position, UINT flags) { return take_item(menu, position, flags, false); }

int plat_menu_item_count(HMENU menu) {
  auto g = lock();
  PlatMenu* pm = menu_locked(menu);
  if (pm == nullptr) {
    plat_set_last_error(ERROR_INVALID_MENU_HANDLE);
    return -1;
  }
  return static_cast<int>(pm->items.size());
}

UINT plat_menu_item_id(HMENU menu, int position) {
  auto g = lock();
  PlatMenu* pm = menu_locked(menu);
  if (pm == nullptr || position < 0 || static_cast<size_t>(position) >= pm->items.size()) return 0xFFFFFFFFu;
  const MenuItem& it = pm->items[static_cast<size_t>(position)];
  return it.submenu != nullptr ? 0xFFFFFFFFu : it.id;
}

HMENU plat_sub_menu(HMENU menu, int position) {
  auto g = lock();
  PlatMenu* pm = menu_locked(menu);
  if (pm == nullptr || position < 0 || static_cast<size_t>(position) >= pm->items.size()) return nullptr;
  return pm->items[static_cast<size_t>(position)].submenu;
}

UINT plat_menu_state(HMENU menu, UINT item, UINT flags) {
  auto g = lock();
  MenuItem* it = locate_locked(menu, item, flags, nullptr, nullptr);
  if (it == nullptr) return 0xFFFFFFFFu;
  // The type and state masks share no bits, so the two can be joined without loss.
  UINT v = it->state | it->type;
  if (it->submenu != nullptr) {
    PlatMenu* sub = menu_locked(it->submenu);
    // The item count takes bits 8 to 15, so flags there, such as MF_DEFAULT, are dropped for a
    // submenu item. A grayed one with 3 items gives 0x01 + 0x10 + 0x300 = 0x311. The count stops
    // at 255 so that it stays within its byte.
    v = (v & 0xFF) | MF_POPUP |
        (static_cast<UINT>(sub != nullptr ? std::min<size_t>(sub->items.size(), 0xFF) : 0) << 8);
  }
  return v;
}

int plat_menu_string(HMENU menu, UINT item, char* out, int size, UINT flags) {
  auto g = lock();
  MenuItem* it = locate_locked(menu, item, flags, nullptr, nullptr);
  if (it == nullptr) return 0;
  // With no buffer the full text length is answered, so a caller can measure first. A missing item
  // also gives 0, the same as an empty text.
  if (out == nullptr || size <= 0) return static_cast<int>(it->text.size());
  return copy_text_out(it->text, out, size);
}

uint32_t plat_check_menu_item(HMENU menu, UINT item, UINT flags) {
  auto g = lock();
  MenuItem* it = locate_locked(menu, item, flags, nullptr, nullptr);
  if (it == nullptr) return 0xFFFFFFFFu;
  uint32_t old = it->state & MF_CHECKED;
  // flags carries both the way to look up and the new check: 0x408 checks the item at a position,
  // 0x400 unchecks it.
  it->state = (it->state & ~MF_CHECKED) | (flags & MF_CHECKED);
  touch_menus_locked();
  return old;
}

uint32_t plat_enable_menu_item(HMENU menu, UINT item, UINT flags) {
  auto g = lock();
  MenuItem* it = locate_locked(menu, item, flags, nullptr, nullptr);
  if (it == nullptr) return 0xFFFFFFFFu;
  uint32_t old = it->state & (MF_GRAYED | MF_DISABLED);
  // Both bits are replaced together, so MF_ENABLED, which is 0, clears them both, and MF_GRAYED
  // alone also removes an earlier MF_DISABLED.
  it->state = (it->state & ~(MF_GRAYED | MF_DISABLED)) | (flags & (MF_GRAYED | MF_DISABLED));
  touch_menus_locked();
  return old;
}

// By position the range must be in order and lie within menu itself. By command the group is found
// through check: only the menu holding that item is changed, and first and last may come in either
// order. Items that lose their check keep their radio type.
bool plat_check_menu_radio_item(HMENU menu, UINT first, UINT last, UINT check, UINT flags) {
  auto g = lock();
  if ((flags & MF_BYPOSITION) != 0) {
    PlatMenu* pm = menu_locked(menu);
    if (pm == nullptr || first > last || last >= pm->items.size() || check < first || check > last) return false;
    for (UINT i = first; i <= last; ++i) {
      MenuItem& it = pm->items[i];
      if (i == check) {
        it.state |= MF_CHECKED;
        it.type |= MFT_RADIOCHECK;
      } else {
        it.state &= ~MF_CHECKED;
      }
    }
    touch_menus_locked();
    return true;
  }
  PlatMenu* holder = nullptr;
  if (locate_locked(menu, check, MF_BYCOMMAND, &holder, nullptr) == nullptr) return false;
  for (MenuItem& it : holder->items) {
    if (it.submenu != nullptr || it.id < std::min(first, last) || it.id > std::max(first, last)) continue;
    if (it.id == check) {
      it.state |= MF_CHECKED;
      it.type |= MFT_RADIOCHECK;
    } else {
      it.state &= ~MF_CHECKED;
    }
  }
  touch_menus_locked();
  return true;
}

bool plat_get_menu_item_info(HMENU menu, UINT item, bool by_position, MENUITEMINFOA& info) {
  if (!info_size_ok(info)) return plat_fail(ERROR_INVALID_PARAMETER);
  auto g = lock();
  if (menu_locked(menu) == nullptr) return plat_fail(ERROR_INVALID_MENU_HANDLE);
  MenuItem* it = locate_locked(menu, item, by_position ? MF_BYPOSITION : MF_BYCOMMAND, nullptr, nullptr);
  if (it == nullptr) return plat_fail(ERROR_MENU_ITEM_NOT_FOUND);
  fill_info_locked(*it, info);
  return true;
}

bool plat_set_menu_item_info(HMENU menu, UINT item, bool by_position, const MENUITEMINFOA& info) {
  if (!info_size_ok(info)) return plat_fail(ERROR_INVALID_PARAMETER);
  auto g = lock();
  if (menu_locked(menu) == nullptr) return plat_fail(ERROR_INVALID_MENU_HANDLE);
  MenuItem* it = locate_locked(menu, item, by_position ? MF_BYPOSITION : MF_BYCOMMAND, nullptr, nullptr);
  if (it == nullptr) return plat_fail(ERROR_MENU_ITEM_NOT_FOUND);
  if (!apply_info_locked(*it, info)) return false;
  touch_menus_locked();
  return true;
}

bool plat_insert_menu_item(HMENU menu, UINT item, bool by_position, const MENUITEMINFOA& info) {
  if (!info_size_ok(info)) return plat_fail(ERROR_INVALID_PARAMETER);
  auto g = lock();
  PlatMenu* pm = menu_locked(menu);
  if (pm == nullptr) return plat_fail(ERROR_INVALID_MENU_HANDLE);
  // Starts from a default item, so fields that fMask leaves out get the defaults of MenuItem.
  MenuItem it;
  if (!apply_info_locked(it, info)) return false;
  if (by_position) {
    size_t at = std::min<size_t>(item, pm->items.size());
    pm->items.insert(pm->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(it));
  } else {
    PlatMenu* holder = nullptr;
    size_t index = 0;
    // Unlike plat_insert_menu, an unknown command is no error here: the item goes to the end of
    // menu.
    if (locate_locked(menu, item, MF_BYCOMMAND, &holder, &index) == nullptr) {
      pm->items.push_back(std::move(it));
    } else {
      holder->items.insert(holder->items.begin() + static_cast<std::ptrdiff_t>(index), std::move(it));
    }
  }
  touch_menus_locked();
  return true;
}

bool plat_set_menu(HWND window, HMENU menu) {
  {
    auto g = lock();
    PlatWindow* w = live_locked(window);
    if (w == nullptr) return bad_window();
    if (w->parent != nullptr) return plat_fail(ERROR_INVALID_PARAMETER);
    if (menu != nullptr && menu_locked(menu) == nullptr) return plat_fail(ERROR_INVALID_MENU_HANDLE);
    bool had = w->menu != nullptr;
    // The old link is cleared before the new one is set; in the other order, setting the same menu
    // again would leave it without its window.
    if (PlatMenu* old = menu_locked(w->menu)) old->window = nullptr;
    w->menu = menu;
    if (PlatMenu* now = menu_locked(menu)) now->window = window;
    int32_t bar = plat_system_metric(SM_CYMENU);
    int32_t height = w->rect.bottom - w->rect.top;
    // The frame changes only when a bar appears or goes; swapping one bar for another leaves it
    // alone. With a bar of 20, a top of 30 becomes 50 and later 30 again.
    if (had && menu == nullptr) w->frame.top = std::max(0, w->frame.top - bar);
    // The limit keeps the top and bottom of the frame from exceeding the window height: with
    // height 60, bottom 5, top 40 and bar 20, the top becomes 55, not 60.
    if (!had && menu != nullptr) w->frame.top = std::min(height - w->frame.bottom, w->frame.top + bar);
    touch_locked(w);
  }
  RECT c{};
  plat_client_rect(window, c);
  // Sent after the lock is released, because the handler may call back into functions that take
  // it. The low word is the client width, the high word its height.
  plat_send_message(window, WM_SIZE, SIZE_RESTORED,
                    MAKELPARAM(static_cast<uint16_t>(c.right), static_cast<uint16_t>(c.bottom)));
  return true;
}

HMENU plat_get_menu(HWND window) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  return w != nullptr ? w->menu : nullptr;
}

bool plat_draw_menu_bar(HWND window) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return bad_window();
  touch_locked(w);
  return true;
}

// Runs in three stages: the opening message, the choice (from the script or from a wait loop), and
// a check of that choice against the menu as it then stands. 0 means no choice throughout.
int plat_track_popup_menu(HMENU menu, UINT flags, int32_t x, int32_t y, HWND window) {
  {
    auto g = lock();
    PlatWindow* w = live_locked(window);
    if (w == nullptr) return bad_window();
    // The wait below runs the calling thread's message queue, so the window has to belong to that
    // thread.
    if (w->tid != self_tid()) return plat_fail(ERROR_ACCESS_DENIED);
    if (menu_locked(menu) == nullptr) return plat_fail(ERROR_INVALID_MENU_HANDLE);
  }
  if ((flags & TPM_NONOTIFY) == 0)
    plat_send_message(window, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), MAKELPARAM(0, 0));
  UINT chosen = 0;
  bool wait = plat_dialog_interactive();
  if (!wait) {
    std::string entry;
    if (plat_dialog_next_entry(entry)) {
      if (entry == "none") {
        wait = true;
      } else {
        // Text that does not start with a number gives 0 and so dismisses the pop-up; "40" chooses
        // command 40.
        chosen = static_cast<UINT>(std::strtoul(entry.c_str(), nullptr, 10));
      }
    }
  }
  if (wait) {
    {
      auto g = lock();
      ThreadQueue* q = self_queue_locked();
      if (q == nullptr) return 0;
      // A non-null popup marks the wait as open; ui_open_popup reports it and
      // ui_drive_popup_choose refuses to post without it. It must be reset when the loop ends.
      q->popup = menu;
      q->popup_owner = window;
      q->popup_pt = {x, y};
      touch_locked(live_locked(window));
    }
    MSG msg{};
    for (;;) {
      int r = plat_get_message(msg, nullptr, 0, 0);
      if (r <= 0) {
        // WM_QUIT has been taken from the queue here, so it is posted again with its exit code;
        // otherwise the thread's outer message loop would not see it.
        if (r == 0) plat_post_quit_message(static_cast<int>(msg.wParam));
        break;
      }
      // The end message is posted to the thread and so has no window. Other messages are
      // dispatched as usual, which keeps the application running during the wait.
      if (msg.hwnd == nullptr && msg.message == kMsgPopupEnd) {
        chosen = static_cast<UINT>(msg.wParam);
        break;
      }
      plat_translate_message(msg);
      plat_dispatch_message(msg);
    }
    auto g = lock();
    // The queue and the window are looked up again, since handlers run by the loop may have
    // destroyed the window.
    if (ThreadQueue* q = self_queue_locked()) q->popup = nullptr;
    touch_locked(live_locked(window));
  }
  {
    auto g = lock();
    // The script or driver may name anything, and handlers may have changed the menu meanwhile. An
    // unknown, disabled or separator item therefore counts as a dismissal, and the log records the
    // answer after this check.
    MenuItem* it = chosen != 0 ? locate_locked(menu, chosen, MF_BYCOMMAND, nullptr, nullptr) : nullptr;
    if (it == nullptr || is_disabled(*it) || (it->type & MFT_SEPARATOR) != 0) chosen = 0;
    UiEvent e;
    e.kind = UiEvent::Kind::Popup;
    e.from = window;
    e.to = window;
    e.answer = static_cast<int>(chosen);
    log_locked(std::move(e));
  }
  // A dismissal and a failure both answer 0; clearing the last error lets the caller tell them
  // apart.
  plat_set_last_error(ERROR_SUCCESS);
  if ((flags & TPM_RETURNCMD) != 0) return static_cast<int>(chosen);
  if (chosen == 0) return 0;
  // WM_COMMAND carries the id in the low word of wParam, and a zero high word marks it as coming
  // from a menu. It is posted, so the handler runs after this call has returned to the message
  // loop.
  plat_post_message(window, WM_COMMAND, MAKEWPARAM(static_cast<uint16_t>(chosen), 0), 0);
  return 1;
}

// Ends the wait in plat_track_popup_menu by posting kMsgPopupEnd to the window's thread; command 0
// dismisses. The window serves only to find the thread. True means that the message was posted,
// not that the command was accepted, as the waiting side checks that.
bool ui_drive_popup_choose(HWND window, UINT command) {
  int32_t tid = 0;
  {
    auto g = lock();
    PlatWindow* w = live_locked(window);
    if (w == nullptr) return bad_window();
    tid = w->tid;
    ThreadQueue* q = queue_of_locked(tid);
    if (q == nullptr || q->popup == nullptr) return false;
  }
  bool ok = plat_post_thread_message(tid, kMsgPopupEnd, command, 0);
  return ok;
}

// Copies one level of the menu under the lock, so the caller can read the result without holding
// it. Submenus appear as handles, to be listed by further calls. On failure out is left as it was.
bool ui_menu_items(HMENU menu, std::vector<UiMenuItem>& out) {
  auto g = lock();
  PlatMenu* pm = menu_locked(menu);
  if (pm == nullptr) return false;
  out.clear();
  for (const MenuItem& it : pm->items) out.push_back(UiMenuItem{it.id, it.type, it.state, it.text, it.submenu});
  return true;
}

// Reports the pop-up that the window's thread is waiting on. Its owner, given in out, may be
// another window of the same thread.
bool ui_open_popup(HWND window, UiPopupState& out) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return false;
  ThreadQueue* q = queue_of_locked(w->tid);
  if (q == nullptr || q->popup == nullptr) return false;
  out = UiPopupState{q->popup, q->popup_owner, q->popup_pt};
  return true;
}

}  // namespace vorn::plat
