// The Open and Save As dialogs of the headless window model
// (GetOpenFileNameA, GetSaveFileNameA), Explorer style, with their hook.
//
// The dialog is a modal dialog of the model like any other (ui_dialog.h):
// a "Look in" folder, a list of the folder's entries (lst1), the file name
// field (edt1), the file types (cmb1, from the filter), the Open or Save
// button (IDOK) and Cancel. Paths are library paths (plat_path.h). Its
// answers come from the process's dialog script as a dialog's do, with one
// more form: an entry that is one path (beginning with '/', '\' or a drive
// letter and ':', and holding no ';') types that path into the name field
// and presses OK, as
// "text:1152:PATH;1" would; a "folder:PATH" step opens a folder.
//
// Pressing OK with a name: a name that is a folder other than the open one
// opens it (CDN_FOLDERCHANGE); otherwise the default extension is added to
// a name without one, the flags' checks run (OFN_PATHMUSTEXIST,
// OFN_FILEMUSTEXIST, OFN_CREATEPROMPT, OFN_OVERWRITEPROMPT: each may ask a
// message box and keep the dialog open), then the hook gets CDN_FILEOK (a
// non-zero DWLP_MSGRESULT keeps the dialog open), and the path is handed
// back in lpstrFile (nFileOffset, nFileExtension, lpstrFileTitle,
// nFilterIndex set). A path longer than nMaxFile fails with
// FNERR_BUFFERTOOSMALL, the size needed in lpstrFile's first two bytes.
//
// The hook (OFN_ENABLEHOOK with OFN_EXPLORER) is the dialog procedure of an
// empty child dialog of the file dialog: WM_INITDIALOG with the
// OPENFILENAMEA, then WM_NOTIFY with OFNOTIFYA for CDN_FOLDERCHANGE,
// CDN_INITDONE, CDN_SELCHANGE, CDN_TYPECHANGE and CDN_FILEOK; it reaches the
// file dialog (its parent) with the CDM_* messages. A hook without
// OFN_EXPLORER is treated as an Explorer hook. Dialog templates of the
// caller's (OFN_ENABLETEMPLATE, OFN_ENABLETEMPLATEHANDLE) and multiple
// selection are not supported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui/ui_types.h"

namespace vorn {

using LPOFNHOOKPROC = UINT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

struct OPENFILENAMEA {
  uint32_t lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;
  const char* lpstrFilter;
  char* lpstrCustomFilter;
  uint32_t nMaxCustFilter;
  uint32_t nFilterIndex;
  char* lpstrFile;
  uint32_t nMaxFile;
  char* lpstrFileTitle;
  uint32_t nMaxFileTitle;
  const char* lpstrInitialDir;
  const char* lpstrTitle;
  uint32_t Flags;
  uint16_t nFileOffset;
  uint16_t nFileExtension;
  const char* lpstrDefExt;
  LPARAM lCustData;
  LPOFNHOOKPROC lpfnHook;
  const char* lpTemplateName;
  void* pvReserved;
  uint32_t dwReserved;
  uint32_t FlagsEx;
};
// The older size of the record (without its last three fields), also accepted.
inline constexpr uint32_t OPENFILENAME_SIZE_VERSION_400A = offsetof(OPENFILENAMEA, pvReserved);

struct OFNOTIFYA {
  NMHDR hdr;
  OPENFILENAMEA* lpOFN;
  char* pszFile;
};

inline constexpr uint32_t OFN_READONLY = 0x00000001;
inline constexpr uint32_t OFN_OVERWRITEPROMPT = 0x00000002;
inline constexpr uint32_t OFN_HIDEREADONLY = 0x00000004;
inline constexpr uint32_t OFN_NOCHANGEDIR = 0x00000008;
inline constexpr uint32_t OFN_SHOWHELP = 0x00000010;
inline constexpr uint32_t OFN_ENABLEHOOK = 0x00000020;
inline constexpr uint32_t OFN_ENABLETEMPLATE = 0x00000040;
inline constexpr uint32_t OFN_ENABLETEMPLATEHANDLE = 0x00000080;
inline constexpr uint32_t OFN_NOVALIDATE = 0x00000100;
inline constexpr uint32_t OFN_ALLOWMULTISELECT = 0x00000200;
inline constexpr uint32_t OFN_PATHMUSTEXIST = 0x00000800;
inline constexpr uint32_t OFN_FILEMUSTEXIST = 0x00001000;
inline constexpr uint32_t OFN_CREATEPROMPT = 0x00002000;
inline constexpr uint32_t OFN_SHAREAWARE = 0x00004000;
inline constexpr uint32_t OFN_NOREADONLYRETURN = 0x00008000;
inline constexpr uint32_t OFN_EXPLORER = 0x00080000;

inline constexpr UINT CDN_INITDONE = static_cast<UINT>(-601);
inline constexpr UINT CDN_SELCHANGE = static_cast<UINT>(-602);
inline constexpr UINT CDN_FOLDERCHANGE = static_cast<UINT>(-603);
inline constexpr UINT CDN_HELP = static_cast<UINT>(-605);
inline constexpr UINT CDN_FILEOK = static_cast<UINT>(-606);
inline constexpr UINT CDN_TYPECHANGE = static_cast<UINT>(-607);

inline constexpr UINT CDM_GETSPEC = WM_USER + 100;
inline constexpr UINT CDM_GETFILEPATH = WM_USER + 101;
inline constexpr UINT CDM_GETFOLDERPATH = WM_USER + 102;
inline constexpr UINT CDM_SETCONTROLTEXT = WM_USER + 104;
inline constexpr UINT CDM_HIDECONTROL = WM_USER + 105;
inline constexpr UINT CDM_SETDEFEXT = WM_USER + 106;

// Control ids of the file dialog.
inline constexpr int chx1 = 0x410;  // read-only check box
inline constexpr int pshHelp = 0x40E;
inline constexpr int stc2 = 0x441;  // "Files of type" label
inline constexpr int stc3 = 0x442;  // "File name" label
inline constexpr int stc4 = 0x443;  // "Look in" label
inline constexpr int lst1 = 0x460;  // the folder's entries
inline constexpr int cmb1 = 0x470;  // file types
inline constexpr int edt1 = 0x480;  // file name

// CommDlgExtendedError values.
inline constexpr uint32_t CDERR_STRUCTSIZE = 0x0001;
inline constexpr uint32_t CDERR_INITIALIZATION = 0x0002;
inline constexpr uint32_t CDERR_NOTEMPLATE = 0x0003;
inline constexpr uint32_t CDERR_FINDRESFAILURE = 0x0006;
inline constexpr uint32_t CDERR_NOHOOK = 0x000B;
inline constexpr uint32_t CDERR_DIALOGFAILURE = 0xFFFF;
inline constexpr uint32_t FNERR_BUFFERTOOSMALL = 0x3003;

namespace plat {

// GetOpenFileNameA / GetSaveFileNameA: true when a file was chosen (the
// record filled in), false when cancelled or failed (plat_comm_dlg_error
// tells which: 0 for a cancel).
bool plat_get_open_file_name(OPENFILENAMEA& ofn);
bool plat_get_save_file_name(OPENFILENAMEA& ofn);
// CommDlgExtendedError of the calling thread's last file dialog.
uint32_t plat_comm_dlg_error();

}  // namespace plat
}  // namespace vorn
