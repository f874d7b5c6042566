; Installer of the Windows client, built with makensis (scripts/package.sh):
;   makensis -DVERSION=<x.y.z> -DSTAGE=<folder> -DOUTFILE=<installer.exe> velkor-vpn.nsi
; STAGE holds velkor-vpn.exe, WebView2Loader.dll and licences\*.txt.
; No plug-in anywhere (no finish or welcome page, no System or nsExec call):
; a plug-in is unpacked into a temporary folder first, and an installer or
; uninstaller run as SYSTEM must not load code from there. build_installer.sh
; refuses a script that uses one.
; The core service, its registry values and the sealed files belong to the
; service's own package: nothing here touches them.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef STAGE
  !error "STAGE is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "VelkorVPN-Setup-${VERSION}.exe"
!endif

; SIGN: a program that signs the file it is given in place (sign.sh).
!ifdef SIGN
  !uninstfinalize '"${SIGN}" "%1"' = 0
  !finalize '"${SIGN}" "%1"' = 0
!endif

!define PRODUCT "Velkor VPN"
!define PUBLISHER "Velkor"
!define EXE "velkor-vpn.exe"
!define UNINSTALLER "Uninstall Velkor VPN.exe"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velkor VPN"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; An upgrade goes where the first install went.
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
; A file that cannot be written (the program still running) stops the install
; instead of being skipped, so the version entry never names files not there.
AllowSkipFiles off
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Copyright 2026 ${PRODUCT}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!define MUI_ICON "${STAGE}\velkor.ico"
!define MUI_UNICON "${STAGE}\velkor.ico"
!define MUI_ABORTWARNING
!define MUI_DIRECTORYPAGE_TEXT_TOP "$(MSG_DIR_TOP)"
!define MUI_UNCOMPONENTSPAGE_TEXT_TOP "$(MSG_UN_COMPONENTS_TOP)"

!insertmacro MUI_PAGE_LICENSE "${STAGE}\licences\Velkor-VPN.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
; English first: the language when the user's is none of these. Windows picks
; the one matching the user's language (no choosing dialog: that is a plug-in).
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "German"
!insertmacro MUI_LANGUAGE "French"
!insertmacro MUI_LANGUAGE "Spanish"
!insertmacro MUI_LANGUAGE "PortugueseBR"
!insertmacro MUI_LANGUAGE "Russian"
!insertmacro MUI_LANGUAGE "Ukrainian"
!insertmacro MUI_LANGUAGE "Turkish"
!insertmacro MUI_LANGUAGE "Farsi"
!insertmacro MUI_LANGUAGE "Arabic"
!insertmacro MUI_LANGUAGE "SimpChinese"
!include "messages.nsh"
; TRANSLATIONS: the other languages' texts, made from the catalogs by the build.
!ifdef TRANSLATIONS
  !include "${TRANSLATIONS}"
!endif

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "$(MSG_NEEDS_64BIT)" /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
FunctionEnd

!include "install_dir.nsh"

Function .onVerifyInstDir
  Call InProgramFiles
  StrCmp $R0 1 +2
    Abort
FunctionEnd

; A running client holds its program file: detected by its tray's window (the
; signed-in user's client) or by the file refusing to open for writing (any
; user's). The user is asked to close it; $R0 is "1" when it still runs.
!macro CLIENT_CHECK un
Function ${un}WaitForClient
  retry:
  StrCpy $R0 0
  FindWindow $R1 "VelkorVpnTrayWindow"
  StrCmp $R1 0 +2
    StrCpy $R0 1
  IfFileExists "$INSTDIR\${EXE}" 0 checked
    ClearErrors
    FileOpen $R1 "$INSTDIR\${EXE}" a
    IfErrors 0 +3
      StrCpy $R0 1
      Goto checked
    FileClose $R1
  checked:
  StrCmp $R0 1 0 done
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(MSG_RUNNING)" /SD IDCANCEL IDRETRY retry
  done:
FunctionEnd
!macroend
!insertmacro CLIENT_CHECK ""
!insertmacro CLIENT_CHECK "un."

Section "${PRODUCT}" SecProgram
  SectionIn RO
  Call InProgramFiles
  ${If} $R0 != 1
    MessageBox MB_ICONSTOP "$(MSG_PROGRAM_FILES_ONLY)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ; A silent run ends with status 2.
  Call WaitForClient
  ${If} $R0 == 1
    SetErrorLevel 2
    Quit
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "${STAGE}\${EXE}"
  File "${STAGE}\WebView2Loader.dll"
  SetOutPath "$INSTDIR\licences"
  File "${STAGE}\licences\*.txt"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  ; For every user of the machine, as the program is.
  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ; Size in KiB, as Add or Remove Programs shows it.
  SectionGetSize ${SecProgram} $0
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

; The installer runs elevated: the client it offers to start must not. The
; client asks the desktop's shell to start it as the signed-in user.
Function .onInstSuccess
  ${IfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION "$(MSG_START_NOW)" IDNO +2
      Exec '"$INSTDIR\${EXE}" --start-as-user'
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
  Call un.WaitForClient
  ${If} $R0 == 1
    SetErrorLevel 2
    Abort
  ${EndIf}
FunctionEnd

; Off unless ticked, so a silent uninstall keeps it: the web view's folder in
; the roaming application data of the user who runs the uninstaller. That
; folder is the user's to write, and this runs elevated: the client removes it
; without following a junction planted inside (RMDir /r would follow it).
; Before the program's section, which removes the client.
Section /o "un.$(SEC_USER_DATA)" UnSecUserData
  ExecWait '"$INSTDIR\${EXE}" --remove-user-data' $0
  ${If} $0 != 0
    DetailPrint "$(MSG_USER_DATA_LEFT)"
  ${EndIf}
SectionEnd

Section "un.${PRODUCT}" UnSecProgram
  SectionIn RO
  ; What is still held (another user's client started meanwhile) goes at the
  ; next start of the system.
  Delete /REBOOTOK "$INSTDIR\${EXE}"
  Delete /REBOOTOK "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\licences\*.txt"
  RMDir "$INSTDIR\licences"
  Delete /REBOOTOK "$INSTDIR\${UNINSTALLER}"
  ; Left in place when something not ours is inside.
  RMDir "$INSTDIR"
  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; The entry stays while files of the program remain.
  ${IfNot} ${RebootFlag}
    DeleteRegKey HKLM "${UNINST_KEY}"
  ${EndIf}
  ; "Start with the system" of the user who uninstalls: its value would name
  ; the removed program.
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "${PRODUCT}"
SectionEnd

