; The Windows installer of the kalmet tools; scripts/package.sh builds it with
; makensis, passing VERSION, VERSION_MAIN, VI_VERSION, STAGE (the folder
; holding kalmet.exe and kalmet-updater.exe) and OUTFILE.
;
; Command line, besides NSIS's own /S (silent) and /D=<folder> (the target
; folder: unquoted, last):
;   /U               an update of an existing installation, as the update
;                    service starts it: what the user changed stays changed
;                    (a PATH entry they removed, the service's start type);
;                    ignored when nothing is installed
;   /R               start the update service again once the files are
;                    replaced; an update without /R leaves it stopped, a new
;                    installation always starts it
;   /ALLOWDOWNGRADE  install even over a newer version
; Other words are ignored.
;
; Exit codes: 0 installed, 1 cancelled, 2 failed, 3 a newer version is
; installed (and /ALLOWDOWNGRADE was not given), 4 not run as administrator,
; 5 installed but the service did not start (setup.log in the install folder
; says why).

Unicode true
Target amd64-unicode
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include StrFunc.nsh
!include WinMessages.nsh

${StrLoc}

!define PRODUCT "Kalmet"
!define SERVICE "KalmetUpdaterService"
!define SERVICE_DISPLAY "Kalmet Updater"
; The update service opens this path as it is, in no particular registry view.
!define UPDATER_KEY "SOFTWARE\WOW6432Node\Kalmet\Updater"
!define UPDATER_PARENT_KEY "SOFTWARE\WOW6432Node\Kalmet"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kalmet"
!define ENV_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
!define HKLM_HANDLE 0x80000002
!define SC_MANAGER_ALL_ACCESS 0xF003F
!define SERVICE_ALL_ACCESS 0xF01FF
!define SERVICE_NO_CHANGE 0xFFFFFFFF

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
!ifdef SIGN_COMMAND
  ; The uninstaller is signed as it is written into the installer.
  !uninstfinalize '"${SIGN_COMMAND}" "%1"' = 0
!endif
InstallDir "$PROGRAMFILES64\Kalmet"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VI_VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PRODUCT}"
VIAddVersionKey "LegalCopyright" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} tools setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var Update
Var Restart
Var AllowDowngrade
Var LogFile
Var StartFailed

; A silent run, as the update service starts it, shows nothing: what it did
; goes to setup.log in the install folder too.
!macro LOG text
  DetailPrint "${text}"
  ${If} $LogFile != ""
    FileWrite $LogFile "${text}$\r$\n"
  ${EndIf}
!macroend
!define LOG "!insertmacro LOG"

; ---- Command line ----------------------------------------------------------

; Pushes 1 when the word $R1 stands on its own in the command line before
; /D= (a folder may contain anything), else 0. Case does not matter.
Function HasFlag
  Exch $R1
  Push $R0
  Push $R2
  ${GetParameters} $R0
  StrCpy $R0 " $R0 "
  ${StrLoc} $R2 $R0 " /D=" ">"
  ${If} $R2 != ""
    StrCpy $R0 $R0 $R2
    StrCpy $R0 "$R0 "
  ${EndIf}
  ${StrLoc} $R2 $R0 " $R1 " ">"
  ${If} $R2 == ""
    StrCpy $R1 0
  ${Else}
    StrCpy $R1 1
  ${EndIf}
  Pop $R2
  Pop $R0
  Exch $R1
FunctionEnd

; ---- Machine PATH ----------------------------------------------------------

!macro PATH_FUNCTIONS un
; Takes a folder from the stack and finds it among the entries of the machine
; PATH (its case and a final backslash do not matter). With $R9 = 1 removes
; every entry naming it, with $R9 = 2 appends it when it is not there, with
; $R9 = 0 only looks; every other entry stays as it was. Pushes 1 when the
; folder was there, 0 when not, and "error" when the PATH could not be read
; or written.
; The value is handled in buffers of its own size, not in NSIS strings: those
; hold NSIS_MAX_STRLEN characters, and a longer PATH written back from one
; would lose its end.
Function ${un}EditPath
  Exch $R0
  Push $R1
  Push $R2
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  Push $9
  StrCpy $R1 $R0 1 -1
  ${IfThen} $R1 == "\" ${|} StrCpy $R0 $R0 -1 ${|}
  StrCpy $8 "error"
  StrCpy $6 0
  StrCpy $7 0
  ; KEY_QUERY_VALUE | KEY_SET_VALUE
  System::Call 'advapi32::RegOpenKeyExW(p ${HKLM_HANDLE}, w "${ENV_KEY}", \
      i 0, i 0x3, *p .r0) i .r1'
  ${If} $1 <> 0
    ${LOG} "Cannot open the machine environment (error $1)."
    Goto done
  ${EndIf}
  StrCpy $2 0
  StrCpy $3 2  ; REG_EXPAND_SZ, as Windows keeps PATH
  System::Call 'advapi32::RegQueryValueExW(p r0, w "Path", p 0, *i .r3, \
      p 0, *i r2r2) i .r1'
  ${If} $1 = 2  ; ERROR_FILE_NOT_FOUND: no PATH yet
    StrCpy $2 0
    StrCpy $3 2
  ${ElseIf} $1 <> 0
  ${OrIf} $3 < 1
  ${OrIf} $3 > 2
    ${LOG} "Cannot read the machine PATH (error $1, type $3)."
    Goto close
  ${EndIf}
  ; Room for the value, ";" at both ends, the folder and a NUL, zeroed.
  StrLen $4 $R0
  IntOp $4 $4 * 2
  IntOp $4 $4 + $2
  IntOp $4 $4 + 32
  System::Alloc $4
  Pop $6
  System::Alloc $4
  Pop $7
  ${If} $2 > 0
    System::Call 'advapi32::RegQueryValueExW(p r0, w "Path", p 0, p 0, \
        p r6, *i r2r2) i .r1'
    ${If} $1 <> 0
      ${LOG} "Cannot read the machine PATH (error $1)."
      Goto close
    ${EndIf}
  ${EndIf}
  ; $7 = ";" + PATH + ";": every entry then stands between two semicolons.
  System::Call 'kernel32::lstrcpyW(p r7, w ";")'
  System::Call 'kernel32::lstrcatW(p r7, p r6)'
  System::Call 'kernel32::lstrcatW(p r7, w ";")'
  StrCpy $8 0
  StrCpy $R1 ";$R0;"
  StrCpy $R2 ";$R0\;"
  ${Do}
    System::Call 'shlwapi::StrStrIW(p r7, w R1) p .r9'
    ${If} $9 P= 0
      System::Call 'shlwapi::StrStrIW(p r7, w R2) p .r9'
      StrCpy $5 $R2
    ${Else}
      StrCpy $5 $R1
    ${EndIf}
    ${IfThen} $9 P= 0 ${|} ${ExitDo} ${|}
    StrCpy $8 1
    ${IfThen} $R9 <> 1 ${|} ${ExitDo} ${|}
    ; Drop ";<entry>", keeping the semicolon that follows it.
    StrLen $1 $5
    IntOp $1 $1 - 1
    IntOp $1 $1 * 2
    IntPtrOp $4 $9 + $1
    System::Call 'kernel32::lstrlenW(p r4) i .r1'
    IntOp $1 $1 + 1
    IntOp $1 $1 * 2
    System::Call 'kernel32::RtlMoveMemory(p r9, p r4, p r1)'
  ${Loop}
  StrCpy $4 0  ; what to write, if anything
  ${If} $R9 = 1
  ${AndIf} $8 = 1
    ; The PATH is $7 less its first and last semicolons.
    System::Call 'kernel32::lstrlenW(p r7) i .r1'
    IntOp $1 $1 - 1
    IntOp $1 $1 * 2
    IntPtrOp $5 $7 + $1
    System::Call '*$5(&i2 0)'
    IntPtrOp $4 $7 + 2
  ${ElseIf} $R9 = 2
  ${AndIf} $8 = 0
    System::Call 'kernel32::lstrlenW(p r6) i .r1'
    ${If} $1 > 0
      IntOp $1 $1 - 1
      IntOp $1 $1 * 2
      IntPtrOp $5 $6 + $1
      System::Call '*$5(&i2 .r1)'
      ${If} $1 <> 59  ; ';'
        System::Call 'kernel32::lstrcatW(p r6, w ";")'
      ${EndIf}
    ${EndIf}
    System::Call 'kernel32::lstrcatW(p r6, w R0)'
    StrCpy $4 $6
  ${EndIf}
  ${If} $4 P<> 0
    System::Call 'kernel32::lstrlenW(p r4) i .r1'
    IntOp $1 $1 + 1
    IntOp $1 $1 * 2
    System::Call 'advapi32::RegSetValueExW(p r0, w "Path", i 0, i r3, p r4, \
        i r1) i .r1'
    ${If} $1 <> 0
      ${LOG} "Cannot write the machine PATH (error $1)."
      StrCpy $8 "error"
    ${Else}
      SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    ${EndIf}
  ${EndIf}
close:
  System::Call 'advapi32::RegCloseKey(p r0)'
done:
  ${IfThen} $6 P<> 0 ${|} System::Free $6 ${|}
  ${IfThen} $7 P<> 0 ${|} System::Free $7 ${|}
  StrCpy $R0 $8
  Pop $9
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; Takes a folder from the stack, removes it from the machine PATH and pushes
; EditPath's answer.
Function ${un}RemoveFromPath
  Push $R9
  StrCpy $R9 1
  Exch
  Call ${un}EditPath
  Exch
  Pop $R9
FunctionEnd
!macroend
!insertmacro PATH_FUNCTIONS ""
!insertmacro PATH_FUNCTIONS "un."

; Appends $INSTDIR to the machine PATH unless it is there already.
Function AddToPath
  Push $R9
  Push $0
  StrCpy $R9 2
  Push $INSTDIR
  Call EditPath
  Pop $0
  ${If} $0 == 1
    ${LOG} "$INSTDIR is on the machine PATH already."
  ${ElseIf} $0 == 0
    ${LOG} "$INSTDIR added to the machine PATH."
  ${EndIf}
  Pop $0
  Pop $R9
FunctionEnd

; ---- The update service ----------------------------------------------------

!macro SERVICE_FUNCTIONS un
; Asks the service to stop, if it exists, and waits up to 30 seconds for it.
Function ${un}StopService
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_MANAGER_ALL_ACCESS}) p .r0'
  ${If} $0 P<> 0
    System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i ${SERVICE_ALL_ACCESS}) p .r1'
    ${If} $1 P<> 0
      System::Call '*(i, i, i, i, i, i, i) p .r2'
      System::Call 'advapi32::ControlService(p r1, i 1, p r2) i .r3'
      StrCpy $4 0
      ${Do}
        System::Call 'advapi32::QueryServiceStatus(p r1, p r2) i .r3'
        ${IfThen} $3 = 0 ${|} ${ExitDo} ${|}
        System::Call '*$2(i, i .r3)'
        ${If} $3 = 1
          ${LOG} "The service ${SERVICE} is stopped."
          ${ExitDo}
        ${EndIf}
        ${If} $4 >= 300
          ${LOG} "The service ${SERVICE} did not stop within 30 seconds."
          ${ExitDo}
        ${EndIf}
        Sleep 100
        IntOp $4 $4 + 1
      ${Loop}
      System::Free $2
      System::Call 'advapi32::CloseServiceHandle(p r1)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro SERVICE_FUNCTIONS ""
!insertmacro SERVICE_FUNCTIONS "un."

; Registers the service for $INSTDIR\kalmet-updater.exe, started
; automatically; an existing registration gets the new program path (and,
; unless this is an update, the automatic start again). Then starts it when
; $R0 is 1. Sets the error flag when the service could not be registered.
; One service handle throughout: Wine's service manager may answer 1060
; (ERROR_SERVICE_DOES_NOT_EXIST) to a later OpenServiceW for a service just
; created.
Function RegisterService
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $1 0
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_MANAGER_ALL_ACCESS}) p .r0 ?e'
  Pop $2
  ${If} $0 P= 0
    ${LOG} "Cannot open the service manager (error $2)."
    SetErrors
  ${Else}
    ; Quoted: the folder may hold spaces.
    StrCpy $3 '"$INSTDIR\kalmet-updater.exe"'
    System::Call 'advapi32::CreateServiceW(p r0, w "${SERVICE}", \
        w "${SERVICE_DISPLAY}", i ${SERVICE_ALL_ACCESS}, i 0x10, i 2, i 1, \
        w r3, p 0, p 0, p 0, p 0, p 0) p .r1 ?e'
    Pop $2
    ${If} $1 P<> 0
      ${LOG} "Service ${SERVICE} registered."
    ${ElseIf} $2 = 1073  ; ERROR_SERVICE_EXISTS
      System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i ${SERVICE_ALL_ACCESS}) p .r1 ?e'
      Pop $2
      ${If} $1 P= 0
        ${LOG} "Cannot open the service ${SERVICE} (error $2)."
        SetErrors
      ${Else}
        StrCpy $2 2
        ${IfThen} $Update = 1 ${|} StrCpy $2 ${SERVICE_NO_CHANGE} ${|}
        System::Call 'advapi32::ChangeServiceConfigW(p r1, i ${SERVICE_NO_CHANGE}, \
            i r2, i ${SERVICE_NO_CHANGE}, w r3, p 0, p 0, p 0, p 0, p 0, \
            w "${SERVICE_DISPLAY}") i .r2 ?e'
        Pop $3
        ${If} $2 = 0
          ${LOG} "Cannot update the service ${SERVICE} (error $3)."
          SetErrors
        ${Else}
          ${LOG} "Service ${SERVICE} updated."
        ${EndIf}
      ${EndIf}
    ${Else}
      ${LOG} "Cannot register the service ${SERVICE} (error $2)."
      SetErrors
    ${EndIf}
    ${If} $1 P<> 0
      ${If} $R0 = 1
        System::Call 'advapi32::StartServiceW(p r1, i 0, p 0) i .r2 ?e'
        Pop $3
        ${If} $2 <> 0
          ${LOG} "Service ${SERVICE} started."
        ${ElseIf} $3 = 1056  ; ERROR_SERVICE_ALREADY_RUNNING
          ${LOG} "Service ${SERVICE} runs already."
        ${Else}
          ${LOG} "Cannot start the service ${SERVICE} (error $3)."
          StrCpy $StartFailed 1
        ${EndIf}
      ${EndIf}
      System::Call 'advapi32::CloseServiceHandle(p r1)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function un.DeleteService
  Push $0
  Push $1
  Push $2
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_MANAGER_ALL_ACCESS}) p .r0'
  ${If} $0 P<> 0
    System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i ${SERVICE_ALL_ACCESS}) p .r1'
    ${If} $1 P<> 0
      System::Call 'advapi32::DeleteService(p r1) i .r2 ?e'
      Pop $2
      System::Call 'advapi32::CloseServiceHandle(p r1)'
      ${LOG} "Service ${SERVICE} removed."
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; ---- Installation ----------------------------------------------------------

; Replaces $INSTDIR\<name>. The old file is renamed first: a running program
; keeps its image, and its name is free for the new file.
!macro REPLACE_FILE name
  Delete "$INSTDIR\${name}.old"
  ${If} ${FileExists} "$INSTDIR\${name}"
    Rename "$INSTDIR\${name}" "$INSTDIR\${name}.old"
  ${EndIf}
  ClearErrors
  File "${STAGE}/${name}"
  ${If} ${Errors}
    ${LOG} "Cannot write $INSTDIR\${name}."
    Rename "$INSTDIR\${name}.old" "$INSTDIR\${name}"
    SetErrorLevel 2
    Abort
  ${EndIf}
  Delete /REBOOTOK "$INSTDIR\${name}.old"
!macroend

Function .onInit
  SetRegView 64
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_ICONSTOP "Installing ${PRODUCT} needs an administrator." /SD IDOK
    SetErrorLevel 4
    Quit
  ${EndIf}

  Push "/U"
  Call HasFlag
  Pop $Update
  Push "/R"
  Call HasFlag
  Pop $Restart
  Push "/ALLOWDOWNGRADE"
  Call HasFlag
  Pop $AllowDowngrade

  ; Versions compare by their numbers; a -suffix does not count here.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ; With nothing installed there is nothing to update: a new installation.
  ${IfThen} $0 == "" ${|} StrCpy $Update 0 ${|}
  ${If} $0 != ""
  ${AndIf} $AllowDowngrade = 0
    ${StrLoc} $1 $0 "-" ">"
    ${If} $1 != ""
      StrCpy $0 $0 $1
    ${EndIf}
    ${VersionCompare} $0 "${VERSION_MAIN}" $1
    ${If} $1 = 1
      MessageBox MB_ICONSTOP "${PRODUCT} $0 is installed, newer than ${VERSION}. \
          Run this installer with /ALLOWDOWNGRADE to install it anyway." /SD IDOK
      SetErrorLevel 3
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "${PRODUCT}"
  SetRegView 64
  SetOutPath "$INSTDIR"
  FileOpen $LogFile "$INSTDIR\setup.log" a
  FileSeek $LogFile 0 END
  ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
  ${LOG} "$2-$1-$0 $4:$5:$6 ${PRODUCT} ${VERSION} into $INSTDIR"
  Call StopService

  ; An earlier installation in another folder moves here.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} $0 != "$INSTDIR"
    Delete "$0\kalmet.exe"
    Delete "$0\kalmet-updater.exe"
    Delete "$0\uninstall.exe"
    RMDir "$0"
    Push $0
    Call RemoveFromPath
    Pop $1
    ${IfThen} $1 = 1 ${|} StrCpy $Update 0 ${|}  ; so the new folder goes on
  ${EndIf}

  !insertmacro REPLACE_FILE "kalmet.exe"
  !insertmacro REPLACE_FILE "kalmet-updater.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The update service's key: it reads InstallPath and writes the rest. It
  ; reads PendingUpdate at every question, so a new key gets it (0: nothing
  ; pending); a pending update is the service's business.
  WriteRegStr HKLM "${UPDATER_KEY}" "InstallPath" "$INSTDIR"
  ClearErrors
  ReadRegDWORD $0 HKLM "${UPDATER_KEY}" "PendingUpdate"
  ${IfThen} ${Errors} ${|} WriteRegDWORD HKLM "${UPDATER_KEY}" "PendingUpdate" 0 ${|}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} tools"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ${If} $Update = 0
    Call AddToPath
  ${EndIf}

  StrCpy $R0 0
  ${If} $Update = 0
  ${OrIf} $Restart = 1
    StrCpy $R0 1
  ${EndIf}
  ClearErrors
  StrCpy $StartFailed 0
  Call RegisterService
  ${If} ${Errors}
    SetErrorLevel 2
  ${ElseIf} $StartFailed = 1
    SetErrorLevel 5
  ${EndIf}
  ${LOG} "Done."
  FileClose $LogFile
  StrCpy $LogFile ""
SectionEnd

; ---- Uninstallation --------------------------------------------------------

Function un.onInit
  SetRegView 64
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_ICONSTOP "Removing ${PRODUCT} needs an administrator." /SD IDOK
    SetErrorLevel 4
    Quit
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetRegView 64
  Call un.StopService
  Call un.DeleteService
  Delete "$INSTDIR\kalmet.exe"
  Delete "$INSTDIR\kalmet.exe.old"
  Delete "$INSTDIR\kalmet-updater.exe"
  Delete "$INSTDIR\kalmet-updater.exe.old"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$INSTDIR\setup.log"
  ; Not /r: whatever else the user put in the folder stays.
  RMDir "$INSTDIR"
  Push "$INSTDIR"
  Call un.RemoveFromPath
  Pop $0
  DeleteRegKey HKLM "${UPDATER_KEY}"
  DeleteRegKey /ifempty HKLM "${UPDATER_PARENT_KEY}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
