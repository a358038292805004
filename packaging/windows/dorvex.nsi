; The Windows installer: per user, no administrator rights. Made by packaging/windows/installer.cmake
; with makensis -INPUTCHARSET UTF8 and these defines: VERSION, EXE (the built dorvex.exe), ICON,
; WEBSITE (the service's website) and OUTFILE.
;
; It installs dorvex.exe to %LOCALAPPDATA%\Programs\Dorvex, adds the Start-menu shortcut, the
; entry in Apps & features and, when its option is on (the default), the Run value the tray's
; "start at login" entry switches. A running client is asked to quit before its file is replaced
; or removed. The profile (%LOCALAPPDATA%\ru.dorvex.app) is never touched. /S installs silently
; with the default options; the uninstaller takes /S as well.

; A 64-bit installer for the 64-bit client: it also runs where no 32-bit subsystem is (Wine without
; wine32), and its own registry view is the client's.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "WinMessages.nsh"

!define PRODUCT "Дорвекс"
!define PUBLISHER "Dorvex"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Dorvex"
; The same key and value as host/platform/windows/win32_autostart.h.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Dorvex"
; host/platform/windows/instance_window.h and the client's single-instance mutex.
!define INSTANCE_WINDOW "DorvexInstance"
; The WebView2 runtime's DLL below a registered folder, the oldest version the client runs on and
; the administrator's pin of a fixed-version runtime (host/webview2_lookup.h).
!define WEBVIEW2_DLL "EBWebView\x64\EmbeddedBrowserWebView.dll"
!define WEBVIEW2_MINIMUM "89.0.774.44"
!define WEBVIEW2_POLICY "Software\Policies\Microsoft\Edge\WebView2\BrowserExecutableFolder"
!define WEBVIEW2_DOWNLOAD "https://developer.microsoft.com/microsoft-edge/webview2/"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Dorvex"
; An upgrade goes where the last installation went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText " "

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\dorvex.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Запустить Дорвекс"

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileDescription" "Установка Дорвекса"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_RUSSIAN} "LegalCopyright" "${PUBLISHER}"

; Asks a running client to quit (WM_CLOSE to its instance window) and waits until its process has
; ended, so that its file can be replaced or removed.
!macro QUIT_RUNNING_CLIENT un
Function ${un}QuitRunningClient
  StrCpy $R0 0
  ${Do}
    FindWindow $0 "${INSTANCE_WINDOW}"
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    DetailPrint "Закрываю запущенный Дорвекс…"
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    ${If} $2 != 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i 15000)'
      System::Call 'kernel32::CloseHandle(p r2)'
    ${Else}
      Sleep 1000
    ${EndIf}
    IntOp $R0 $R0 + 1
  ${LoopUntil} $R0 >= 3
FunctionEnd
!macroend
!insertmacro QUIT_RUNNING_CLIENT ""
!insertmacro QUIT_RUNNING_CLIENT "un."

; The WebView2 runtime's search as the client makes it (host/webview2_lookup.h): the WebView2
; Runtime and the Edge Beta, Dev and Canary channels, each per machine in the 32-bit registry view
; (where EdgeUpdate writes) and per user. $R1: 1 once a registered runtime recent enough has its
; DLL; $R3: the newest version found too old.
Function FindWebView2Channel
  Pop $R4
  SetRegView 32
  ReadRegStr $0 HKLM "Software\Microsoft\EdgeUpdate\ClientState\$R4" "EBWebView"
  Call WebView2Usable
  SetRegView default
  ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\ClientState\$R4" "EBWebView"
  Call WebView2Usable
FunctionEnd

; $0: a registered folder, named after its version.
Function WebView2Usable
  ${If} $0 == ""
  ${OrIfNot} ${FileExists} "$0\${WEBVIEW2_DLL}"
    Return
  ${EndIf}
  ${GetFileName} "$0" $R2
  ${VersionCompare} "$R2" "${WEBVIEW2_MINIMUM}" $R5
  ${If} $R5 = 2
    ${If} $R3 == ""
      StrCpy $R3 $R2
    ${Else}
      ${VersionCompare} "$R2" "$R3" $R5
      ${If} $R5 = 1
        StrCpy $R3 $R2
      ${EndIf}
    ${EndIf}
  ${Else}
    StrCpy $R1 1
  ${EndIf}
FunctionEnd

Function .onInit
  StrCpy $R1 0
  StrCpy $R3 ""
  ; An administrator's fixed-version runtime (by environment or by policy) is theirs to keep.
  ReadEnvStr $0 WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
  ${If} $0 != ""
    Return
  ${EndIf}
  ${ForEach} $R6 1 4 + 1
    ${Select} $R6
      ${Case} 1
        ReadRegStr $0 HKLM "${WEBVIEW2_POLICY}" "dorvex.exe"
      ${Case} 2
        ReadRegStr $0 HKLM "${WEBVIEW2_POLICY}" "*"
      ${Case} 3
        ReadRegStr $0 HKCU "${WEBVIEW2_POLICY}" "dorvex.exe"
      ${Case} 4
        ReadRegStr $0 HKCU "${WEBVIEW2_POLICY}" "*"
    ${EndSelect}
    ${If} $0 != ""
      Return
    ${EndIf}
  ${Next}
  Push "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
  Call FindWebView2Channel
  Push "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"
  Call FindWebView2Channel
  Push "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}"
  Call FindWebView2Channel
  Push "{65C35B14-6C1D-4122-AC46-7148CC9D6497}"
  Call FindWebView2Channel
  ${If} $R1 = 1
    Return
  ${EndIf}
  ${If} $R3 != ""
    MessageBox MB_OK|MB_ICONINFORMATION "Дорвексу нужна среда Microsoft Edge WebView2 Runtime версии ${WEBVIEW2_MINIMUM} или новее, а на этом компьютере установлена версия $R3: она слишком старая.$\r$\n$\r$\nДорвекс будет установлен, но запустится, только когда она обновится. Скачайте Evergreen WebView2 Runtime на странице ${WEBVIEW2_DOWNLOAD}" /SD IDOK
  ${Else}
    MessageBox MB_OK|MB_ICONINFORMATION "Дорвексу нужна среда Microsoft Edge WebView2 Runtime, а на этом компьютере она не найдена.$\r$\n$\r$\nДорвекс будет установлен, но запустится, только когда она появится. Скачайте Evergreen WebView2 Runtime на странице ${WEBVIEW2_DOWNLOAD}" /SD IDOK
  ${EndIf}
FunctionEnd

Section "-Дорвекс" SecMain
  SetShellVarContext current
  Call QuitRunningClient
  SetOutPath "$INSTDIR"
  ; A client that has just quit may hold its file a moment longer.
  StrCpy $R0 0
  replace:
  ClearErrors
  SetOverwrite try
  File "/oname=dorvex.exe" "${EXE}"
  SetOverwrite on
  ${If} ${Errors}
    IntOp $R0 $R0 + 1
    ${If} $R0 < 20
      Sleep 500
      Goto replace
    ${EndIf}
    File "/oname=dorvex.exe" "${EXE}"
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Дорвекс.lnk" "$INSTDIR\dorvex.exe" "" "$INSTDIR\dorvex.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\dorvex.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${WEBSITE}"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Запускать при входе в систему" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\dorvex.exe"'
SectionEnd

; The option turned off on an upgrade turns starting at login off.
Section "-" SecAutostartOff
  ${IfNot} ${SectionIsSelected} ${SecAutostart}
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.QuitRunningClient
  StrCpy $R0 0
  remove:
  ClearErrors
  Delete "$INSTDIR\dorvex.exe"
  ${If} ${FileExists} "$INSTDIR\dorvex.exe"
  ${AndIf} $R0 < 20
    IntOp $R0 $R0 + 1
    Sleep 500
    Goto remove
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Дорвекс.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
