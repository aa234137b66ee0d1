; The Windows setup: quill_nest-setup-<version>.exe. Built by the windows preset:
;   makensis -DVERSION=1.0.0 -DPUBLISHER=... -DICON=.../quill_nest.ico -DEXE_DIR=build/windows
;            -DDOC_DIR=<source folder> -DOUTFILE=... installer.nsi
; A silent install (/S) takes /ALLOWPUBLIC for the public networks' checkbox.
; The program does the service manager, firewall and ACL work itself (install-service,
; uninstall-service), so the script only copies files and calls it.

Unicode true
; The x86 stub needs 32-bit support, which not every system (nor Wine here) has.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

Name "quill_nest ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\quill_nest"
ShowInstDetails show
ShowUninstDetails show

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\quill_nest"
; The Event Log's source "quill_nest", whose messages are in quill_nest.exe.
!define EVENTLOG_KEY "SYSTEM\CurrentControlSet\Services\EventLog\Application\quill_nest"
; The tray icon starts at every user's logon from here.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; install-service records the status port here for the tray icons, which cannot read the
; configuration's folder, and the configuration's path for the commands given none.
!define APP_KEY "Software\quill_nest"

; Running tray icons hold their program file: the one of this session is asked to go, the
; others (every logged-on user has one) are ended.
!macro EndTrayIcons
  ${If} ${FileExists} "$INSTDIR\quill_nest_tray.exe"
    nsExec::Exec '"$INSTDIR\quill_nest_tray.exe" --quit'
    Pop $0
    nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM quill_nest_tray.exe'
    Pop $0
  ${EndIf}
!macroend

Var CfgDir
Var Pairing

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_TITLE "quill_nest is running"
!define MUI_FINISHPAGE_TEXT "$Pairing"
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_COMPONENTSPAGE_SMALLDESC
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The setup's own version resource (four numbers, as Windows keeps them).
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "quill_nest"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
; The uninstaller is this same program, written out by it: the words fit both.
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "quill_nest installer and uninstaller"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright (c) 2026 The quill_nest authors (MIT License)"

; add-phone's report without its first line (the file it wrote): the pairing from "Enter
; these in the phone's app" on, with this PC's addresses, as the tray's pair dialog shows it.
Function PairingWithoutFirstLine
  Exch $0
  Push $1
  Push $2
  StrCpy $1 0
  next:
    StrCpy $2 $0 1 $1
    StrCmp $2 "" done
    StrCmp $2 "$\n" cut
    IntOp $1 $1 + 1
    Goto next
  cut:
    IntOp $1 $1 + 1
    StrCpy $0 $0 "" $1
  done:
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

Function .onInit
  ; Machine-wide: $APPDATA is C:\ProgramData.
  SetShellVarContext all
  Call PublicFromCommandLine
FunctionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section "quill_nest" SecMain
  SectionIn RO
  StrCpy $CfgDir "$APPDATA\quill_nest"

  ; An upgrade: the installed copy stops the service and waits until its process is gone,
  ; so its files can be replaced; install-service then updates the registration.
  ; Configuration and received files are not touched.
  ${If} ${FileExists} "$INSTDIR\quill_nest.exe"
    DetailPrint "Stopping the installed service"
    nsExec::ExecToLog '"$INSTDIR\quill_nest.exe" stop-service'
    Pop $0
  ${EndIf}
  !insertmacro EndTrayIcons

  SetOutPath "$INSTDIR"
  File "${EXE_DIR}/quill_nest.exe"
  File "${EXE_DIR}/quill_send.exe"
  File "${EXE_DIR}/quill_nest_tray.exe"
  !if /FileExists "${EXE_DIR}/sendling.apk"
    File "${EXE_DIR}/sendling.apk"
  !endif
  File "/oname=README.txt" "${DOC_DIR}/README.md"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The folder is locked to SYSTEM and Administrators by install-service before any key
  ; is written into it.
  CreateDirectory "$CfgDir"
  ; Before the service's first start, so its first entry already has its messages.
  WriteRegExpandStr HKLM "${EVENTLOG_KEY}" "EventMessageFile" "$INSTDIR\quill_nest.exe"
  WriteRegDWORD HKLM "${EVENTLOG_KEY}" "TypesSupported" 7
  DetailPrint "Registering the service"
  nsExec::ExecToLog '"$INSTDIR\quill_nest.exe" install-service "$CfgDir\quill_nest.cfg"'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_ICONSTOP "The service could not be registered (exit code $0)." /SD IDOK
    Abort
  ${EndIf}

  ${If} ${FileExists} "$CfgDir\quill_nest.cfg"
    StrCpy $Pairing "The configuration $CfgDir\quill_nest.cfg was kept with its phones.$\r$\n$\r$\nPair another phone in an administrator's prompt:$\r$\n  $\"$INSTDIR\quill_nest.exe$\" add-phone NAME $\"$CfgDir\quill_nest.cfg$\""
  ${Else}
    ; A first phone, so that the phone's app can connect at once.
    nsExec::ExecToStack '"$INSTDIR\quill_nest.exe" add-phone Phone-1 "$CfgDir\quill_nest.cfg"'
    Pop $0
    Pop $Pairing
    ${If} $0 == 0
      Push $Pairing
      Call PairingWithoutFirstLine
      Pop $Pairing
    ${EndIf}
    ${If} ${Silent}
      ; No page to show it on: it goes beside the configuration, under the same ACL.
      FileOpen $1 "$CfgDir\first-phone.txt" w
      FileWrite $1 $Pairing
      FileClose $1
    ${EndIf}
  ${EndIf}

  ; install-service wrote the Start menu's shortcut to the status page, at the configured
  ; status_port, and recorded the same port under APP_KEY.

  ; Each user's icon from their next logon on.
  WriteRegStr HKLM "${RUN_KEY}" "quill_nest_tray" '"$INSTDIR\quill_nest_tray.exe"'

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "quill_nest"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quill_nest.exe,0"
  ; In KB, what the program folder holds now.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  DetailPrint "Starting the service"
  nsExec::ExecToLog '"$SYSDIR\net.exe" start quill_nest'
  Pop $0
SectionEnd

; ---- the Start menu's entries beside the status page's shortcut (install-service writes that)
Section "-Start menu"
  CreateShortCut "$SMPROGRAMS\quill_nest tray icon.lnk" "$INSTDIR\quill_nest_tray.exe"
  ; The folder add-phone gives a new configuration; another one set later is the tray's to open.
  CreateShortCut "$SMPROGRAMS\quill_nest received files.lnk" "$PICTURES\quill_nest"
  CreateShortCut "$SMPROGRAMS\quill_nest README.lnk" "$INSTDIR\README.txt"
  CreateShortCut "$SMPROGRAMS\Uninstall quill_nest.lnk" "$INSTDIR\uninstall.exe"
SectionEnd

; ---- phones on networks Windows treats as Public: off unless chosen
Section /o "Allow phones on public networks too (local subnet only)" SecPublic
  DetailPrint "Allowing phones of the local subnet on public networks"
  nsExec::ExecToLog '"$INSTDIR\quill_nest.exe" allow-public "$CfgDir\quill_nest.cfg"'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_ICONEXCLAMATION "The firewall rules for public networks could not be added (exit code $0)." /SD IDOK
  ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} "The service, the tray icon and quill_send."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPublic} "Windows blocks phones on a network it treats as Public (a new network, unless you made it Private). This lets in phones of the same subnet there too."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function PublicFromCommandLine
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/ALLOWPUBLIC" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecPublic} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; Stops the service, waits for its process, deletes it and removes the firewall rules.
  nsExec::ExecToLog '"$INSTDIR\quill_nest.exe" uninstall-service'
  Pop $0
  DeleteRegValue HKLM "${RUN_KEY}" "quill_nest_tray"
  !insertmacro EndTrayIcons
  Delete "$INSTDIR\quill_nest_tray.exe"
  Delete "$INSTDIR\quill_nest.exe"
  Delete "$INSTDIR\quill_send.exe"
  Delete "$INSTDIR\sendling.apk"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\quill_nest status.url"
  Delete "$SMPROGRAMS\quill_nest tray icon.lnk"
  Delete "$SMPROGRAMS\quill_nest received files.lnk"
  Delete "$SMPROGRAMS\quill_nest README.lnk"
  Delete "$SMPROGRAMS\Uninstall quill_nest.lnk"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${EVENTLOG_KEY}"
  ; uninstall-service removed the tray icons' status port and the public networks' record
  ; with every firewall rule, unless it could not.
  DeleteRegValue HKLM "${APP_KEY}" "StatusPort"
  DeleteRegValue HKLM "${APP_KEY}" "PublicNetworks"
  DeleteRegValue HKLM "${APP_KEY}" "ConfigPath"
  DeleteRegKey /ifempty HKLM "${APP_KEY}"
  Call un.KeptData
SectionEnd

; The configuration with the phones' keys, the log and the received lists stay unless the
; user says otherwise (a silent uninstall keeps them); the received files always stay. Both
; places are said, so they can be found or removed later.
Function un.KeptData
  StrCpy $CfgDir "$APPDATA\quill_nest"
  DetailPrint "Kept: $CfgDir (the configuration with the phones' keys, the log, the received lists)"
  DetailPrint "Kept: the received files, in the folder quill_nest.cfg names (by default $PICTURES\quill_nest)"
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "quill_nest is removed. Kept:$\r$\n$\r$\n  $CfgDir$\r$\n  the configuration with the phones' keys, the log and the received lists$\r$\n$\r$\n  the received photos, in the folder quill_nest.cfg names (by default $PICTURES\quill_nest)$\r$\n$\r$\nRemove $CfgDir too? The photos stay either way." /SD IDNO IDNO kept
    RMDir /r "$CfgDir"
    DetailPrint "Removed $CfgDir"
  kept:
FunctionEnd
