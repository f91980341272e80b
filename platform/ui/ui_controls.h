// The controls of the headless window model: buttons (push, check, radio,
// group box), static texts and icons, edit fields, list boxes, combo boxes,
// list views in report view with their header, tab controls, status bars and
// tooltips. Each is a window class whose procedure answers its messages as
// the Windows controls do and tells its parent about user actions with
// WM_COMMAND (buttons, edits, list and combo boxes: wParam = id and
// notification code, lParam = the control) or WM_NOTIFY (the common
// controls: a record beginning with NMHDR). Changes made by messages from
// the program send no notification where Windows sends none (CB_SETCURSEL,
// LB_SETCURSEL, TCM_SETCURSEL); changes made by input do.
//
// Layout (what the mouse hits, what a renderer draws), in pixels of the one
// font (kPlatFontCharWidth x kPlatFontHeight):
// - list box: item i at y = (i - top index) * kListBoxItemHeight;
// - combo box: the selection field is kComboFieldHeight high; the dropped
//   list's item i lies below it at y = kComboFieldHeight + i * item height;
// - list view (report): the header is kHeaderHeight high; row i at
//   y = kHeaderHeight + (i - top index) * kListViewRowHeight; columns from
//   x = -(pixels scrolled across) in order with their widths; a cell's text
//   width is measured as text width + kListViewCellPadding;
// - list boxes and list views show scroll bars (ui_scroll.h) while their
//   items or columns do not fit: a list box scrolls by items, a list view
//   down by rows and across by pixels (kListViewScrollStep a line);
// - tab control: tabs in one row at the top, kTabStripHeight high, tab i as
//   wide as its text + 2 * kTabPadding, laid from x = kTabMargin;
// - status bar: kStatusBarHeight high across the parent's client bottom.
// The records below (LVITEMA ...) live only in memory; their fields have the
// Windows names and order with 64-bit pointer widths.
#pragma once

#include <cstdint>

#include "platform/ui/ui_types.h"

namespace vorn {

// Hit testing, drawing and scrolling share these sizes, so they must change together. With top
// index 2, list box item 5 lies at y = (5 - 2) * 16 = 48, and a click at y = 50 maps back to 50 /
// 16 + 2 = 5.
inline constexpr int32_t kListBoxItemHeight = 16;
inline constexpr int32_t kComboFieldHeight = 22;
// The header shifts each row down: with top index 1, row 4 starts at y = 20 + (4 - 1) * 18 = 74. A
// y below 20 belongs to the header and must not be turned into a row.
inline constexpr int32_t kHeaderHeight = 20;
inline constexpr int32_t kListViewRowHeight = 18;
// The padding is counted once per cell, not once per side: a text 30 pixels wide measures 42.
inline constexpr int32_t kListViewCellPadding = 12;
inline constexpr int32_t kListViewScrollStep = 16;
inline constexpr int32_t kTabStripHeight = 24;
// This padding is counted on both sides, unlike the one of list view cells: a first tab with a 40
// pixel text is 52 wide, covers x = 2 up to 54, and the next tab starts at 54.
inline constexpr int32_t kTabPadding = 6;
inline constexpr int32_t kTabMargin = 2;
inline constexpr int32_t kStatusBarHeight = 22;

// --- Buttons ----------------------------------------------------------------------------
inline constexpr uint32_t BS_PUSHBUTTON = 0x0000;
// The button types are numbers, not flags, and they share bits: BS_AUTOCHECKBOX (3) contains the
// bits of BS_DEFPUSHBUTTON (1) and BS_CHECKBOX (2). Compare the masked type for equality instead
// of testing a bit.
inline constexpr uint32_t BS_DEFPUSHBUTTON = 0x0001;
inline constexpr uint32_t BS_CHECKBOX = 0x0002;
inline constexpr uint32_t BS_AUTOCHECKBOX = 0x0003;
inline constexpr uint32_t BS_RADIOBUTTON = 0x0004;
inline constexpr uint32_t BS_3STATE = 0x0005;
inline constexpr uint32_t BS_AUTO3STATE = 0x0006;
inline constexpr uint32_t BS_GROUPBOX = 0x0007;
inline constexpr uint32_t BS_AUTORADIOBUTTON = 0x0009;
inline constexpr uint32_t BS_OWNERDRAW = 0x000B;
// Cuts the type out of a full style: 0x4003 & 0x000F = 3, an auto check box that also has
// BS_NOTIFY.
inline constexpr uint32_t BS_TYPEMASK = 0x000F;
inline constexpr uint32_t BS_LEFTTEXT = 0x0020;
// Both bits of a two-bit alignment field, so a test for centring has to find both set; a nonzero
// result of & is not enough.
inline constexpr uint32_t BS_CENTER = 0x0300;
inline constexpr uint32_t BS_NOTIFY = 0x4000;

inline constexpr UINT BM_GETCHECK = 0x00F0;
inline constexpr UINT BM_SETCHECK = 0x00F1;
inline constexpr UINT BM_GETSTATE = 0x00F2;
inline constexpr UINT BM_SETSTATE = 0x00F3;
inline constexpr UINT BM_SETSTYLE = 0x00F4;
inline constexpr UINT BM_CLICK = 0x00F5;
inline constexpr UINT BM_GETIMAGE = 0x00F6;
inline constexpr UINT BM_SETIMAGE = 0x00F7;

inline constexpr UINT BST_UNCHECKED = 0x0000;
// The check state is a number in the low two bits, while BST_PUSHED and BST_FOCUS are flags that
// BM_GETSTATE adds above it. A state of 0x000D is checked (1), pushed (4) and focused (8), so mask
// with 3 before comparing the check state.
inline constexpr UINT BST_CHECKED = 0x0001;
inline constexpr UINT BST_INDETERMINATE = 0x0002;
inline constexpr UINT BST_PUSHED = 0x0004;
inline constexpr UINT BST_FOCUS = 0x0008;

inline constexpr uint16_t BN_CLICKED = 0;
// The code travels in the high word of wParam and the id in the low word: BN_SETFOCUS from control
// 100 arrives as 0x00060064. BN_CLICKED is 0, which menu commands carry too, so lParam, the
// control's handle, tells the two apart.
inline constexpr uint16_t BN_DOUBLECLICKED = 5;
inline constexpr uint16_t BN_SETFOCUS = 6;
inline constexpr uint16_t BN_KILLFOCUS = 7;

// --- Statics ----------------------------------------------------------------------------
inline constexpr uint32_t SS_LEFT = 0x0000;
// Static types are numbers under SS_TYPEMASK: SS_CENTER | SS_RIGHT would give 3, which is SS_ICON.
// Compare the masked value, as with buttons.
inline constexpr uint32_t SS_CENTER = 0x0001;
inline constexpr uint32_t SS_RIGHT = 0x0002;
inline constexpr uint32_t SS_ICON = 0x0003;
inline constexpr uint32_t SS_BITMAP = 0x000E;
inline constexpr uint32_t SS_ETCHEDHORZ = 0x0010;
inline constexpr uint32_t SS_TYPEMASK = 0x001F;
inline constexpr uint32_t SS_NOPREFIX = 0x0080;
inline constexpr uint32_t SS_NOTIFY = 0x0100;

inline constexpr UINT STM_SETICON = 0x0170;
inline constexpr UINT STM_GETICON = 0x0171;
// Takes the image kind in wParam and the handle in lParam, whereas STM_SETICON takes the icon
// handle in wParam. Swapping the two messages therefore means moving the arguments as well.
inline constexpr UINT STM_SETIMAGE = 0x0172;
inline constexpr UINT STM_GETIMAGE = 0x0173;
inline constexpr WPARAM IMAGE_BITMAP = 0;
inline constexpr WPARAM IMAGE_ICON = 1;

inline constexpr uint16_t STN_CLICKED = 0;
inline constexpr uint16_t STN_DBLCLK = 1;

// --- Edits ------------------------------------------------------------------------------
inline constexpr uint32_t ES_LEFT = 0x0000;
// ES_LEFT is 0 and cannot be found with &; an edit is left aligned when neither the centre nor the
// right bit is set.
inline constexpr uint32_t ES_CENTER = 0x0001;
inline constexpr uint32_t ES_RIGHT = 0x0002;
inline constexpr uint32_t ES_MULTILINE = 0x0004;
inline constexpr uint32_t ES_UPPERCASE = 0x0008;
inline constexpr uint32_t ES_LOWERCASE = 0x0010;
inline constexpr uint32_t ES_PASSWORD = 0x0020;
inline constexpr uint32_t ES_AUTOVSCROLL = 0x0040;
inline constexpr uint32_t ES_AUTOHSCROLL = 0x0080;
inline constexpr uint32_t ES_NOHIDESEL = 0x0100;
inline constexpr uint32_t ES_READONLY = 0x0800;
inline constexpr uint32_t ES_WANTRETURN = 0x1000;
inline constexpr uint32_t ES_NUMBER = 0x2000;

// The result packs start and end into 16 bits each, which cannot hold positions above 65535,
// although kEditMaxLimit allows far longer texts. The optional 32-bit outputs in wParam and lParam
// carry the full positions.
inline constexpr UINT EM_GETSEL = 0x00B0;
inline constexpr UINT EM_SETSEL = 0x00B1;
inline constexpr UINT EM_GETMODIFY = 0x00B8;
inline constexpr UINT EM_SETMODIFY = 0x00B9;
inline constexpr UINT EM_GETLINECOUNT = 0x00BA;
inline constexpr UINT EM_LINELENGTH = 0x00C1;
inline constexpr UINT EM_REPLACESEL = 0x00C2;
inline constexpr UINT EM_GETLINE = 0x00C4;
inline constexpr UINT EM_LIMITTEXT = 0x00C5;
// The same number as EM_LIMITTEXT under a second name. A switch can have a case for one of them
// but not both, since duplicate case values do not compile.
inline constexpr UINT EM_SETLIMITTEXT = 0x00C5;
inline constexpr UINT EM_CANUNDO = 0x00C6;
inline constexpr UINT EM_UNDO = 0x00C7;
inline constexpr UINT EM_SETPASSWORDCHAR = 0x00CC;
inline constexpr UINT EM_EMPTYUNDOBUFFER = 0x00CD;
inline constexpr UINT EM_SETREADONLY = 0x00CF;
inline constexpr UINT EM_GETPASSWORDCHAR = 0x00D2;
inline constexpr UINT EM_GETLIMITTEXT = 0x00D5;

// Edit codes start at 0x0100, clear of the small button, list box and combo box codes.
inline constexpr uint16_t EN_SETFOCUS = 0x0100;
inline constexpr uint16_t EN_KILLFOCUS = 0x0200;
inline constexpr uint16_t EN_CHANGE = 0x0300;
// Although its number is higher, Windows sends EN_UPDATE before the changed text is drawn and
// EN_CHANGE after it.
inline constexpr uint16_t EN_UPDATE = 0x0400;
inline constexpr uint16_t EN_MAXTEXT = 0x0501;

// The limit of an edit field before EM_LIMITTEXT, and after EM_LIMITTEXT(0).
inline constexpr uint32_t kEditDefaultLimit = 30000;
// One below the largest int32_t, so that a text at the limit plus its terminating null still
// counts 0x7FFFFFFF and does not overflow a signed 32-bit length.
inline constexpr uint32_t kEditMaxLimit = 0x7FFFFFFE;

// --- List boxes -------------------------------------------------------------------------
inline constexpr uint32_t LBS_NOTIFY = 0x0001;
// Sorting applies to LB_ADDSTRING; LB_INSERTSTRING puts the string at the index it is given, even
// in a sorted list, and so can break the order.
inline constexpr uint32_t LBS_SORT = 0x0002;
inline constexpr uint32_t LBS_MULTIPLESEL = 0x0008;
inline constexpr uint32_t LBS_HASSTRINGS = 0x0040;
inline constexpr uint32_t LBS_USETABSTOPS = 0x0080;
inline constexpr uint32_t LBS_NOINTEGRALHEIGHT = 0x0100;
inline constexpr uint32_t LBS_EXTENDEDSEL = 0x0800;
inline constexpr uint32_t LBS_NOSEL = 0x4000;

// The result is the index where the string landed, which in a sorted list need not be the end. Use
// that index for a following LB_SETITEMDATA, and expect later additions to shift it.
inline constexpr UINT LB_ADDSTRING = 0x0180;
inline constexpr UINT LB_INSERTSTRING = 0x0181;
inline constexpr UINT LB_DELETESTRING = 0x0182;
inline constexpr UINT LB_RESETCONTENT = 0x0184;
// Selects items in multiple-selection lists, while LB_SETCURSEL serves single-selection ones.
// Their arguments differ as well: here wParam is the on or off flag and lParam the index, with -1
// meaning all items.
inline constexpr UINT LB_SETSEL = 0x0185;
inline constexpr UINT LB_SETCURSEL = 0x0186;
inline constexpr UINT LB_GETSEL = 0x0187;
inline constexpr UINT LB_GETCURSEL = 0x0188;
// Copies the text with its null into the caller's buffer without being told the buffer's size, so
// ask LB_GETTEXTLEN first and allocate one more than it returns.
inline constexpr UINT LB_GETTEXT = 0x0189;
inline constexpr UINT LB_GETTEXTLEN = 0x018A;
inline constexpr UINT LB_GETCOUNT = 0x018B;
inline constexpr UINT LB_SELECTSTRING = 0x018C;
inline constexpr UINT LB_GETTOPINDEX = 0x018E;
inline constexpr UINT LB_FINDSTRING = 0x018F;
inline constexpr UINT LB_GETSELCOUNT = 0x0190;
inline constexpr UINT LB_GETSELITEMS = 0x0191;
inline constexpr UINT LB_SETTABSTOPS = 0x0192;
inline constexpr UINT LB_SETTOPINDEX = 0x0197;
inline constexpr UINT LB_GETITEMRECT = 0x0198;
inline constexpr UINT LB_GETITEMDATA = 0x0199;
inline constexpr UINT LB_SETITEMDATA = 0x019A;
inline constexpr UINT LB_SETCARETINDEX = 0x019E;
inline constexpr UINT LB_GETCARETINDEX = 0x019F;
inline constexpr UINT LB_SETITEMHEIGHT = 0x01A0;
inline constexpr UINT LB_GETITEMHEIGHT = 0x01A1;
inline constexpr UINT LB_FINDSTRINGEXACT = 0x01A2;
// The result packs the nearest item's index in the low word and, in the high word, 1 when the
// point is outside the client area. Check the high word before taking the index as a hit.
inline constexpr UINT LB_ITEMFROMPOINT = 0x01A9;
inline constexpr LRESULT LB_OKAY = 0;
// Also the answer of LB_GETCURSEL when nothing is selected, and of LB_SETCURSEL with -1, which
// clears the selection and succeeds. Item data of -1 looks the same in the result of
// LB_GETITEMDATA.
inline constexpr LRESULT LB_ERR = -1;
// A different negative value from LB_ERR, so after adding a string test for a result below 0
// rather than for LB_ERR.
inline constexpr LRESULT LB_ERRSPACE = -2;

inline constexpr uint16_t LBN_SELCHANGE = 1;
inline constexpr uint16_t LBN_DBLCLK = 2;
// The focus codes of list and combo boxes are offset by one: 4 means focus gained here, but focus
// lost (CBN_KILLFOCUS) from a combo box. A handler shared by both has to know which control sent
// the code.
inline constexpr uint16_t LBN_SETFOCUS = 4;
inline constexpr uint16_t LBN_KILLFOCUS = 5;

// --- Combo boxes ------------------------------------------------------------------------
inline constexpr uint32_t CBS_SIMPLE = 0x0001;
// The three combo kinds are the numbers 1 to 3 in the low two bits. CBS_DROPDOWNLIST (3) contains
// the bit of CBS_DROPDOWN (2), so style & CBS_DROPDOWN is true for both; compare style & 3
// instead.
inline constexpr uint32_t CBS_DROPDOWN = 0x0002;
inline constexpr uint32_t CBS_DROPDOWNLIST = 0x0003;
inline constexpr uint32_t CBS_AUTOHSCROLL = 0x0040;
inline constexpr uint32_t CBS_SORT = 0x0100;
inline constexpr uint32_t CBS_HASSTRINGS = 0x0200;
inline constexpr uint32_t CBS_NOINTEGRALHEIGHT = 0x0400;

inline constexpr UINT CB_GETEDITSEL = 0x0140;
inline constexpr UINT CB_LIMITTEXT = 0x0141;
inline constexpr UINT CB_SETEDITSEL = 0x0142;
inline constexpr UINT CB_ADDSTRING = 0x0143;
inline constexpr UINT CB_DELETESTRING = 0x0144;
inline constexpr UINT CB_GETCOUNT = 0x0146;
inline constexpr UINT CB_GETCURSEL = 0x0147;
// As with list boxes, the buffer's size is not passed: allocate the result of CB_GETLBTEXTLEN plus
// one for the null.
inline constexpr UINT CB_GETLBTEXT = 0x0148;
inline constexpr UINT CB_GETLBTEXTLEN = 0x0149;
inline constexpr UINT CB_INSERTSTRING = 0x014A;
inline constexpr UINT CB_RESETCONTENT = 0x014B;
inline constexpr UINT CB_FINDSTRING = 0x014C;
inline constexpr UINT CB_SELECTSTRING = 0x014D;
inline constexpr UINT CB_SETCURSEL = 0x014E;
inline constexpr UINT CB_SHOWDROPDOWN = 0x014F;
inline constexpr UINT CB_GETITEMDATA = 0x0150;
inline constexpr UINT CB_SETITEMDATA = 0x0151;
inline constexpr UINT CB_GETITEMHEIGHT = 0x0154;
inline constexpr UINT CB_GETDROPPEDSTATE = 0x0157;
inline constexpr UINT CB_FINDSTRINGEXACT = 0x0158;
inline constexpr LRESULT CB_OKAY = 0;
// Also what CB_GETCURSEL returns when no item is selected, so check it before using the result as
// an index.
inline constexpr LRESULT CB_ERR = -1;
inline constexpr LRESULT CB_ERRSPACE = -2;

inline constexpr uint16_t CBN_SELCHANGE = 1;
inline constexpr uint16_t CBN_DBLCLK = 2;
inline constexpr uint16_t CBN_SETFOCUS = 3;
inline constexpr uint16_t CBN_KILLFOCUS = 4;
inline constexpr uint16_t CBN_EDITCHANGE = 5;
inline constexpr uint16_t CBN_EDITUPDATE = 6;
inline constexpr uint16_t CBN_DROPDOWN = 7;
inline constexpr uint16_t CBN_CLOSEUP = 8;
// Tells that the user's choice is to be kept, where CBN_SELENDCANCEL tells that it is to be
// dropped. CBN_CLOSEUP alone does not say which of the two happened.
inline constexpr uint16_t CBN_SELENDOK = 9;
inline constexpr uint16_t CBN_SELENDCANCEL = 10;

// --- Common notifications ---------------------------------------------------------------
inline constexpr UINT NM_CLICK = static_cast<UINT>(-2);
// Notification codes are negative numbers stored in an unsigned field: -3 becomes 0xFFFFFFFD. The
// cast keeps comparisons with the code in NMHDR unsigned on both sides. Each control family has
// its own range, so one WM_NOTIFY handler can switch over all of them.
inline constexpr UINT NM_DBLCLK = static_cast<UINT>(-3);
inline constexpr UINT NM_RETURN = static_cast<UINT>(-4);
inline constexpr UINT NM_RCLICK = static_cast<UINT>(-5);
inline constexpr UINT NM_RDBLCLK = static_cast<UINT>(-6);
inline constexpr UINT NM_SETFOCUS = static_cast<UINT>(-7);
inline constexpr UINT NM_KILLFOCUS = static_cast<UINT>(-8);

// The record of NM_CLICK and its kin from a status bar.
struct NMMOUSE {
  // Must stay the first member: the receiver reads lParam as an NMHDR, looks at its code, and then
  // casts the same address to the full record. The other notification records here follow the same
  // rule.
  NMHDR hdr;
  uintptr_t dwItemSpec;
  uintptr_t dwItemData;
  POINT pt;
  LPARAM dwHitInfo;
};

// The record of TCN_KEYDOWN.
struct NMTCKEYDOWN {
  NMHDR hdr;
  // With natural alignment, two bytes of padding follow this 16-bit key before flags. Reach the
  // fields by name, not by offsets taken from a packed layout.
  uint16_t wVKey;
  UINT flags;
};

// --- Header -----------------------------------------------------------------------------
inline constexpr UINT HDM_GETITEMCOUNT = 0x1200;
inline constexpr UINT HDM_INSERTITEMA = 0x1201;
inline constexpr UINT HDM_DELETEITEM = 0x1202;
inline constexpr UINT HDM_GETITEMA = 0x1203;
inline constexpr UINT HDM_SETITEMA = 0x1204;
inline constexpr UINT HDM_HITTEST = 0x1206;
inline constexpr UINT HDM_GETITEMRECT = 0x1207;

// These bits go into the mask of HDITEMA and say which fields take part. On a set, fields without
// their bit are ignored; on a get, they are not filled, so do not read them.
inline constexpr UINT HDI_WIDTH = 0x0001;
inline constexpr UINT HDI_TEXT = 0x0002;
inline constexpr UINT HDI_FORMAT = 0x0004;
inline constexpr UINT HDI_LPARAM = 0x0008;
inline constexpr UINT HDI_ORDER = 0x0080;

inline constexpr int HDF_LEFT = 0x0000;
inline constexpr int HDF_RIGHT = 0x0001;
inline constexpr int HDF_CENTER = 0x0002;
// Says that the item shows its text. It is combined with an alignment, so HDF_STRING | HDF_RIGHT
// is 0x4001; setting a bare alignment as the format drops it.
inline constexpr int HDF_STRING = 0x4000;

// Sent before the change, and the parent can refuse it with a nonzero result; HDN_ITEMCHANGEDA
// follows once the change is made.
inline constexpr UINT HDN_ITEMCHANGINGA = static_cast<UINT>(-300);
inline constexpr UINT HDN_ITEMCHANGEDA = static_cast<UINT>(-301);
inline constexpr UINT HDN_ITEMCLICKA = static_cast<UINT>(-302);
inline constexpr UINT HDN_ITEMDBLCLICKA = static_cast<UINT>(-303);
inline constexpr UINT HDN_DIVIDERDBLCLICKA = static_cast<UINT>(-305);
inline constexpr UINT HDN_BEGINTRACKA = static_cast<UINT>(-306);
inline constexpr UINT HDN_ENDTRACKA = static_cast<UINT>(-307);
inline constexpr UINT HDN_TRACKA = static_cast<UINT>(-308);

// One record serves both directions. When setting, pszText is a null-terminated input; when
// getting, the caller points it at a buffer and gives its size in cchTextMax.
struct HDITEMA {
  UINT mask;
  int32_t cxy;
  char* pszText;
  HBITMAP hbm;
  int32_t cchTextMax;
  int32_t fmt;
  LPARAM lParam;
  int32_t iImage;
  int32_t iOrder;
};

// The caller fills pt in header client coordinates; the message writes flags and iItem, with iItem
// -1 when the point is on no item.
struct HDHITTESTINFO {
  POINT pt;
  UINT flags;
  int32_t iItem;
};
inline constexpr UINT HHT_NOWHERE = 0x0001;
inline constexpr UINT HHT_ONHEADER = 0x0002;
inline constexpr UINT HHT_ONDIVIDER = 0x0004;

struct NMHEADERA {
  NMHDR hdr;
  int32_t iItem;
  int32_t iButton;
  // Not every header notification supplies an item, so test for null before reading it.
  HDITEMA* pitem;
};

// --- List view --------------------------------------------------------------------------
inline constexpr uint32_t LVS_ICON = 0x0000;
// The view is a number in the low two bits, not a flag: LVS_LIST (3) contains the bit of
// LVS_REPORT (1). Mask with LVS_TYPEMASK and compare.
inline constexpr uint32_t LVS_REPORT = 0x0001;
inline constexpr uint32_t LVS_SMALLICON = 0x0002;
inline constexpr uint32_t LVS_LIST = 0x0003;
inline constexpr uint32_t LVS_TYPEMASK = 0x0003;
inline constexpr uint32_t LVS_SINGLESEL = 0x0004;
inline constexpr uint32_t LVS_SHOWSELALWAYS = 0x0008;
inline constexpr uint32_t LVS_SORTASCENDING = 0x0010;
inline constexpr uint32_t LVS_SORTDESCENDING = 0x0020;
// The program keeps the rows itself: LVM_SETITEMCOUNT gives their number and LVN_GETDISPINFOA
// fetches their contents. Anything that walks stored items must take this style into account.
inline constexpr uint32_t LVS_OWNERDATA = 0x1000;
inline constexpr uint32_t LVS_NOCOLUMNHEADER = 0x4000;
inline constexpr uint32_t LVS_NOSORTHEADER = 0x8000;

inline constexpr uint32_t LVS_EX_GRIDLINES = 0x0001;
// The LVS_EX_ bits are separate from the window's own styles and are set with
// LVM_SETEXTENDEDLISTVIEWSTYLE; its wParam masks the bits to change, and a mask of 0 replaces them
// all.
inline constexpr uint32_t LVS_EX_CHECKBOXES = 0x0004;
inline constexpr uint32_t LVS_EX_HEADERDRAGDROP = 0x0010;
inline constexpr uint32_t LVS_EX_FULLROWSELECT = 0x0020;

inline constexpr UINT LVM_FIRST = 0x1000;
// Offsets are decimal while the base is hexadecimal: this is 0x1004, and LVM_SORTITEMSEX is 0x1000
// + 81 = 0x1051. Both stay below the header messages, which begin at 0x1200.
inline constexpr UINT LVM_GETITEMCOUNT = LVM_FIRST + 4;
inline constexpr UINT LVM_GETITEMA = LVM_FIRST + 5;
inline constexpr UINT LVM_SETITEMA = LVM_FIRST + 6;
inline constexpr UINT LVM_INSERTITEMA = LVM_FIRST + 7;
inline constexpr UINT LVM_DELETEITEM = LVM_FIRST + 8;
inline constexpr UINT LVM_DELETEALLITEMS = LVM_FIRST + 9;
inline constexpr UINT LVM_GETNEXTITEM = LVM_FIRST + 12;
inline constexpr UINT LVM_FINDITEMA = LVM_FIRST + 13;
inline constexpr UINT LVM_GETITEMRECT = LVM_FIRST + 14;
inline constexpr UINT LVM_GETSTRINGWIDTHA = LVM_FIRST + 17;
inline constexpr UINT LVM_HITTEST = LVM_FIRST + 18;
inline constexpr UINT LVM_ENSUREVISIBLE = LVM_FIRST + 19;
inline constexpr UINT LVM_SCROLL = LVM_FIRST + 20;
inline constexpr UINT LVM_REDRAWITEMS = LVM_FIRST + 21;
inline constexpr UINT LVM_GETCOLUMNA = LVM_FIRST + 25;
inline constexpr UINT LVM_SETCOLUMNA = LVM_FIRST + 26;
inline constexpr UINT LVM_INSERTCOLUMNA = LVM_FIRST + 27;
inline constexpr UINT LVM_DELETECOLUMN = LVM_FIRST + 28;
inline constexpr UINT LVM_GETCOLUMNWIDTH = LVM_FIRST + 29;
inline constexpr UINT LVM_SETCOLUMNWIDTH = LVM_FIRST + 30;
inline constexpr UINT LVM_GETHEADER = LVM_FIRST + 31;
inline constexpr UINT LVM_GETTOPINDEX = LVM_FIRST + 39;
inline constexpr UINT LVM_GETCOUNTPERPAGE = LVM_FIRST + 40;
inline constexpr UINT LVM_UPDATE = LVM_FIRST + 42;
// An index of -1 applies the change to every item, which is the usual way to clear a selection.
// Only the state and stateMask fields of the LVITEMA matter.
inline constexpr UINT LVM_SETITEMSTATE = LVM_FIRST + 43;
inline constexpr UINT LVM_GETITEMSTATE = LVM_FIRST + 44;
inline constexpr UINT LVM_GETITEMTEXTA = LVM_FIRST + 45;
inline constexpr UINT LVM_SETITEMTEXTA = LVM_FIRST + 46;
inline constexpr UINT LVM_SETITEMCOUNT = LVM_FIRST + 47;
inline constexpr UINT LVM_SORTITEMS = LVM_FIRST + 48;
inline constexpr UINT LVM_GETSELECTEDCOUNT = LVM_FIRST + 50;
inline constexpr UINT LVM_SETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 54;
inline constexpr UINT LVM_GETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 55;
inline constexpr UINT LVM_SUBITEMHITTEST = LVM_FIRST + 57;
inline constexpr UINT LVM_GETSELECTIONMARK = LVM_FIRST + 66;
inline constexpr UINT LVM_SETSELECTIONMARK = LVM_FIRST + 67;
inline constexpr UINT LVM_SORTITEMSEX = LVM_FIRST + 81;

inline constexpr UINT LVIF_TEXT = 0x0001;
inline constexpr UINT LVIF_IMAGE = 0x0002;
inline constexpr UINT LVIF_PARAM = 0x0004;
inline constexpr UINT LVIF_STATE = 0x0008;
inline constexpr UINT LVIF_INDENT = 0x0010;

inline constexpr UINT LVIS_FOCUSED = 0x0001;
inline constexpr UINT LVIS_SELECTED = 0x0002;
inline constexpr UINT LVIS_CUT = 0x0004;
inline constexpr UINT LVIS_DROPHILITED = 0x0008;
inline constexpr UINT LVIS_OVERLAYMASK = 0x0F00;
// Holds a one-based image index in bits 12 to 15, with 0 for no image. With LVS_EX_CHECKBOXES,
// 0x1000 is an unchecked box and 0x2000 a checked one: 0x2000 >> 12 = 2.
inline constexpr UINT LVIS_STATEIMAGEMASK = 0xF000;

inline constexpr UINT LVNI_ALL = 0x0000;
inline constexpr UINT LVNI_FOCUSED = 0x0001;
// LVM_GETNEXTITEM starts after the index it is given, so begin with -1 and pass each result back
// until it returns -1. Starting at 0 would skip a selected first row.
inline constexpr UINT LVNI_SELECTED = 0x0002;
inline constexpr UINT LVNI_ABOVE = 0x0100;
inline constexpr UINT LVNI_BELOW = 0x0200;

inline constexpr UINT LVFI_PARAM = 0x0001;
inline constexpr UINT LVFI_STRING = 0x0002;
// Matches items whose text begins with the search string, where LVFI_STRING alone wants the whole
// text.
inline constexpr UINT LVFI_PARTIAL = 0x0008;
inline constexpr UINT LVFI_WRAP = 0x0020;

inline constexpr UINT LVCF_FMT = 0x0001;
inline constexpr UINT LVCF_WIDTH = 0x0002;
inline constexpr UINT LVCF_TEXT = 0x0004;
inline constexpr UINT LVCF_SUBITEM = 0x0008;
inline constexpr UINT LVCF_ORDER = 0x0020;

inline constexpr int LVCFMT_LEFT = 0x0000;
inline constexpr int LVCFMT_RIGHT = 0x0001;
inline constexpr int LVCFMT_CENTER = 0x0002;
inline constexpr int LVCFMT_JUSTIFYMASK = 0x0003;

// Negative values passed in place of a width to LVM_SETCOLUMNWIDTH, so they must be recognised
// before the number is stored as pixels. LVSCW_AUTOSIZE_USEHEADER takes the header's text into
// account too.
inline constexpr int LVSCW_AUTOSIZE = -1;
inline constexpr int LVSCW_AUTOSIZE_USEHEADER = -2;

// The chosen part goes into the left field of the RECT given to LVM_GETITEMRECT, which the answer
// then overwrites. Set it again before each call when reusing the RECT.
inline constexpr int LVIR_BOUNDS = 0;
inline constexpr int LVIR_ICON = 1;
inline constexpr int LVIR_LABEL = 2;
inline constexpr int LVIR_SELECTBOUNDS = 3;

inline constexpr UINT LVHT_NOWHERE = 0x0001;
inline constexpr UINT LVHT_ONITEMICON = 0x0002;
inline constexpr UINT LVHT_ONITEMLABEL = 0x0004;
inline constexpr UINT LVHT_ONITEM = 0x000E;
// Shares its bit with LVHT_ONITEM (0x000E), so flags & LVHT_ONITEM is nonzero for a point above
// the list as well. Use iItem, which is -1 off the items, to decide.
inline constexpr UINT LVHT_ABOVE = 0x0008;
inline constexpr UINT LVHT_BELOW = 0x0010;

// A text pointer that asks the parent with LVN_GETDISPINFOA.
inline char* const LPSTR_TEXTCALLBACKA = reinterpret_cast<char*>(-1);

inline constexpr UINT LVN_ITEMCHANGING = static_cast<UINT>(-100);
inline constexpr UINT LVN_ITEMCHANGED = static_cast<UINT>(-101);
inline constexpr UINT LVN_INSERTITEM = static_cast<UINT>(-102);
// Sent while the item is still there, which gives the parent its chance to release whatever the
// item's lParam refers to.
inline constexpr UINT LVN_DELETEITEM = static_cast<UINT>(-103);
inline constexpr UINT LVN_DELETEALLITEMS = static_cast<UINT>(-104);
inline constexpr UINT LVN_COLUMNCLICK = static_cast<UINT>(-108);
inline constexpr UINT LVN_ITEMACTIVATE = static_cast<UINT>(-114);
inline constexpr UINT LVN_GETDISPINFOA = static_cast<UINT>(-150);
inline constexpr UINT LVN_KEYDOWN = static_cast<UINT>(-155);

struct LVITEMA {
  UINT mask;
  int32_t iItem;
  int32_t iSubItem;
  UINT state;
  // Limits which state bits change: new = (old & ~stateMask) | (state & stateMask). From 0x0003, a
  // state of 0 with mask 0x0002 leaves 0x0001: deselected but still focused.
  UINT stateMask;
  // May hold LPSTR_TEXTCALLBACKA, which is a marker and not an address, so compare with it before
  // reading through the pointer.
  char* pszText;
  int32_t cchTextMax;
  int32_t iImage;
  LPARAM lParam;
  int32_t iIndent;
};

// Follows the same mask scheme with the LVCF_ bits. iSubItem ties the column to a cell of each
// row, while iOrder is its place on screen, so the two can differ.
struct LVCOLUMNA {
  UINT mask;
  int32_t fmt;
  int32_t cx;
  char* pszText;
  int32_t cchTextMax;
  int32_t iSubItem;
  int32_t iImage;
  int32_t iOrder;
};

struct LVFINDINFOA {
  UINT flags;
  const char* psz;
  LPARAM lParam;
  POINT pt;
  UINT vkDirection;
};

// LVM_HITTEST and LVM_SUBITEMHITTEST share this record: pt goes in, the rest comes out. iSubItem
// is meaningful after the second message.
struct LVHITTESTINFO {
  POINT pt;
  UINT flags;
  int32_t iItem;
  int32_t iSubItem;
};

// To see that an item has just become selected, compare both states: uNewState has LVIS_SELECTED
// and uOldState does not. For LVN_COLUMNCLICK, iItem is -1 and iSubItem names the column.
struct NMLISTVIEW {
  NMHDR hdr;
  int32_t iItem;
  int32_t iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
};

// Begins with the same fields in the same order as NMLISTVIEW and adds the modifier keys at the
// end. Keep the two in step, since handlers may read the common part through either type.
struct NMITEMACTIVATE {
  NMHDR hdr;
  int32_t iItem;
  int32_t iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
  UINT uKeyFlags;
};

struct NMLVKEYDOWN {
  NMHDR hdr;
  uint16_t wVKey;
  UINT flags;
};

// The parent answers in place: item.mask says which fields are wanted. For text it either copies
// at most cchTextMax characters, null included, into pszText or points pszText at its own string,
// which must outlive the handler.
struct NMLVDISPINFOA {
  NMHDR hdr;
  LVITEMA item;
};

// The comparison of LVM_SORTITEMS (item lParams) and LVM_SORTITEMSEX (item
// indexes): negative when the first goes first.
using PFNLVCOMPARE = int (*)(LPARAM, LPARAM, LPARAM);

// --- Tab control ------------------------------------------------------------------------
inline constexpr uint32_t TCS_BUTTONS = 0x0100;
inline constexpr uint32_t TCS_MULTILINE = 0x0200;
inline constexpr uint32_t TCS_FIXEDWIDTH = 0x0400;

inline constexpr UINT TCM_FIRST = 0x1300;
inline constexpr UINT TCM_GETITEMCOUNT = TCM_FIRST + 4;
inline constexpr UINT TCM_GETITEMA = TCM_FIRST + 5;
inline constexpr UINT TCM_SETITEMA = TCM_FIRST + 6;
inline constexpr UINT TCM_INSERTITEMA = TCM_FIRST + 7;
inline constexpr UINT TCM_DELETEITEM = TCM_FIRST + 8;
inline constexpr UINT TCM_DELETEALLITEMS = TCM_FIRST + 9;
inline constexpr UINT TCM_GETITEMRECT = TCM_FIRST + 10;
inline constexpr UINT TCM_GETCURSEL = TCM_FIRST + 11;
// Returns the index of the tab selected before, or -1. Since the program hears nothing back, it
// has to switch the visible page itself after sending this.
inline constexpr UINT TCM_SETCURSEL = TCM_FIRST + 12;
inline constexpr UINT TCM_HITTEST = TCM_FIRST + 13;
// With wParam true it turns a wanted page area into the window rectangle that holds it; with false
// it goes the other way and cuts the tab strip off. The RECT in lParam is changed in place.
inline constexpr UINT TCM_ADJUSTRECT = TCM_FIRST + 40;
inline constexpr UINT TCM_GETROWCOUNT = TCM_FIRST + 44;
inline constexpr UINT TCM_GETCURFOCUS = TCM_FIRST + 47;
inline constexpr UINT TCM_SETCURFOCUS = TCM_FIRST + 48;

inline constexpr UINT TCIF_TEXT = 0x0001;
inline constexpr UINT TCIF_IMAGE = 0x0002;
// The value is 8 here but 4 for LVIF_PARAM, and 8 means LVIF_STATE to a list view. The mask bits
// of the two controls cannot be exchanged.
inline constexpr UINT TCIF_PARAM = 0x0008;
inline constexpr UINT TCIF_STATE = 0x0010;

inline constexpr UINT TCHT_NOWHERE = 0x0001;
inline constexpr UINT TCHT_ONITEM = 0x0006;

inline constexpr UINT TCN_KEYDOWN = static_cast<UINT>(-550);
inline constexpr UINT TCN_SELCHANGE = static_cast<UINT>(-551);
// Sent before the switch, while TCM_GETCURSEL still gives the old tab; a nonzero result from the
// parent keeps that tab. TCN_SELCHANGE comes after the switch, when the new index can be read.
inline constexpr UINT TCN_SELCHANGING = static_cast<UINT>(-552);
inline constexpr UINT TCN_FOCUSCHANGE = static_cast<UINT>(-554);

struct TCITEMA {
  UINT mask;
  uint32_t dwState;
  uint32_t dwStateMask;
  char* pszText;
  int32_t cchTextMax;
  int32_t iImage;
  LPARAM lParam;
};

// Has no item field: the index is the result of TCM_HITTEST, or -1 when the point is on no tab.
struct TCHITTESTINFO {
  POINT pt;
  UINT flags;
};

// --- Status bar -------------------------------------------------------------------------
inline constexpr uint32_t CCS_TOP = 0x0001;
inline constexpr uint32_t CCS_NORESIZE = 0x0004;
inline constexpr uint32_t CCS_NOPARENTALIGN = 0x0008;
// Contains the bit of CCS_TOP, so style & CCS_TOP is true for a bottom bar too. Mask with 3 and
// compare.
inline constexpr uint32_t CCS_BOTTOM = 0x0003;
inline constexpr uint32_t SBARS_SIZEGRIP = 0x0100;

inline constexpr UINT SB_SETTEXTA = WM_USER + 1;
inline constexpr UINT SB_GETTEXTA = WM_USER + 2;
inline constexpr UINT SB_GETTEXTLENGTHA = WM_USER + 3;
// wParam is the number of parts and lParam an array of right edges, not widths. Edges 100, 250 and
// -1 give parts from 0 to 100, from 100 to 250, and from 250 to the bar's right end.
inline constexpr UINT SB_SETPARTS = WM_USER + 4;
inline constexpr UINT SB_GETPARTS = WM_USER + 6;
inline constexpr UINT SB_SETMINHEIGHT = WM_USER + 8;
inline constexpr UINT SB_SIMPLE = WM_USER + 9;
inline constexpr UINT SB_GETRECT = WM_USER + 10;
inline constexpr UINT SB_ISSIMPLE = WM_USER + 14;
inline constexpr UINT SB_SETICON = WM_USER + 15;
inline constexpr UINT SB_GETICON = WM_USER + 20;

// The drawing flags are combined with the part index in wParam of SB_SETTEXTA: part 2 without
// borders is 0x0102. Separate them with wParam & 0xFF and wParam & 0xFF00 before using the index.
inline constexpr UINT SBT_OWNERDRAW = 0x1000;
inline constexpr UINT SBT_NOBORDERS = 0x0100;
inline constexpr UINT SBT_POPOUT = 0x0200;
inline constexpr UINT SB_SIMPLEID = 0x00FF;
// As many parts as the index byte can name, 0 to 255. The last index equals SB_SIMPLEID, the
// number that addresses the simple mode's text.
inline constexpr int kStatusBarMaxParts = 256;

// --- Tooltips ---------------------------------------------------------------------------
inline constexpr uint32_t TTS_ALWAYSTIP = 0x01;
inline constexpr uint32_t TTS_NOPREFIX = 0x02;

// Tooltip and status bar messages both count from WM_USER and overlap: this has the same number as
// SB_SETTEXTA. The window class gives the number its meaning, so neither set may be handled in
// code common to both.
inline constexpr UINT TTM_ACTIVATE = WM_USER + 1;
inline constexpr UINT TTM_SETDELAYTIME = WM_USER + 3;
inline constexpr UINT TTM_ADDTOOLA = WM_USER + 4;
inline constexpr UINT TTM_DELTOOLA = WM_USER + 5;
inline constexpr UINT TTM_NEWTOOLRECTA = WM_USER + 6;
// Passes a mouse message on to the tooltip, which otherwise does not see input meant for the
// tool's window. A tool with TTF_SUBCLASS does not need it.
inline constexpr UINT TTM_RELAYEVENT = WM_USER + 7;
inline constexpr UINT TTM_GETTOOLINFOA = WM_USER + 8;
inline constexpr UINT TTM_SETTOOLINFOA = WM_USER + 9;
inline constexpr UINT TTM_HITTESTA = WM_USER + 10;
inline constexpr UINT TTM_GETTEXTA = WM_USER + 11;
inline constexpr UINT TTM_UPDATETIPTEXTA = WM_USER + 12;
inline constexpr UINT TTM_GETTOOLCOUNT = WM_USER + 13;
inline constexpr UINT TTM_ENUMTOOLSA = WM_USER + 14;
inline constexpr UINT TTM_GETCURRENTTOOLA = WM_USER + 15;
inline constexpr UINT TTM_GETDELAYTIME = WM_USER + 21;
inline constexpr UINT TTM_SETMAXTIPWIDTH = WM_USER + 24;
inline constexpr UINT TTM_GETMAXTIPWIDTH = WM_USER + 25;
inline constexpr UINT TTM_POP = WM_USER + 28;

// Makes uId a window handle, so that the whole window is the tool and rect is not used. Without
// it, uId is a number chosen by the program and rect bounds the tool inside hwnd.
inline constexpr UINT TTF_IDISHWND = 0x0001;
inline constexpr UINT TTF_CENTERTIP = 0x0002;
inline constexpr UINT TTF_SUBCLASS = 0x0010;
inline constexpr UINT TTF_TRACK = 0x0020;
inline constexpr UINT TTF_TRANSPARENT = 0x0100;

// Sets all three delays from one value, whereas the others each set one. Windows keeps the ratio
// of autopop to initial at ten to one, which the defaults below also have: 5000 to 500.
inline constexpr WPARAM TTDT_AUTOMATIC = 0;
inline constexpr WPARAM TTDT_RESHOW = 1;
inline constexpr WPARAM TTDT_AUTOPOP = 2;
inline constexpr WPARAM TTDT_INITIAL = 3;
// The delays before TTM_SETDELAYTIME: shown after kTooltipInitialMs of the
// cursor resting on a tool, hidden kTooltipAutopopMs later.
inline constexpr uint32_t kTooltipInitialMs = 500;
inline constexpr uint32_t kTooltipAutopopMs = 5000;

inline constexpr UINT TTN_GETDISPINFOA = static_cast<UINT>(-520);
inline constexpr UINT TTN_SHOW = static_cast<UINT>(-521);
inline constexpr UINT TTN_POP = static_cast<UINT>(-522);

struct TOOLINFOA {
  // The caller sets this to the size of the record before each message that takes one.
  UINT cbSize;
  UINT uFlags;
  HWND hwnd;
  // Together with hwnd this identifies the tool, so deleting or changing a tool needs the same
  // pair it was added with.
  UINT_PTR uId;
  RECT rect;
  HINSTANCE hinst;
  // May be LPSTR_TEXTCALLBACKA, in which case the text is requested with TTN_GETDISPINFOA when
  // needed. When reading a tool back, it must point at a buffer of the caller.
  char* lpszText;
  LPARAM lParam;
  void* lpReserved;
};

struct TTHITTESTINFOA {
  HWND hwnd;
  POINT pt;
  TOOLINFOA ti;
};

struct NMTTDISPINFOA {
  NMHDR hdr;
  char* lpszText;
  // Holds 79 characters and the null. For a longer text the handler points lpszText at its own
  // string, which has to stay valid after the handler returns.
  char szText[80];
  HINSTANCE hinst;
  UINT uFlags;
  LPARAM lParam;
};

}  // namespace vorn
