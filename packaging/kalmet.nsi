; The Windows installer of the kalmet tools and its uninstaller, both from
; this script: scripts/package.sh first builds the uninstaller (makensis
; -DUNINSTALLER, OUTFILE <stage>/uninstall.exe), signs it, then builds the
; setup, which carries it. Defines: VERSION, VERSION_MAIN, VI_VERSION, STAGE
; (the folder holding kalmet.exe, kalmet-updater.exe and, for the setup,
; uninstall.exe), OUTFILE, and optionally ICON, SIGN_COMMAND and URL.
;
; The uninstaller is an ordinary NSIS program rather than an NSIS uninstaller:
; those copy themselves away and exit at once unless started with _?=, so
; their exit code meant nothing and an install right after them raced the
; removal. This one always does its work in its own process and returns
; when it is done.
;
; Setup command line, besides NSIS's own /S (silent; /s is taken too) and
; /D=<folder> (the target folder: unquoted, last):
;   /U               an update of an existing installation, as the update
;                    service starts it: what the user changed stays changed
;                    (a PATH entry they removed, the service's start type);
;                    ignored when nothing is installed
;   /R               start the update service again once the files are
;                    replaced; an update without /R leaves it stopped, a new
;                    installation always starts it
;   /ALLOWDOWNGRADE  install even over a newer version
; Other words are ignored. A /D= that NSIS did not take (quoted, lower case,
; empty) or that names no usable folder ends the run with exit code 2.
;
; Setup exit codes: 0 installed, 1 cancelled, 2 failed, 3 a newer version is
; installed (and /ALLOWDOWNGRADE was not given), 4 not run as administrator,
; 5 installed but the service did not start.
; Uninstaller (uninstall.exe [/S] [_?=<folder>]): 0 removed, 1 cancelled,
; 2 failed, 4 not run as administrator, 3010 removed but a file in use goes
; at the next restart.
;
; Every run appends to setup.log in the install folder: a line with its
; arguments, what it did, and a last line "exit code N: meaning". A run with
; no install folder to write to (not an administrator, an unusable /D= with
; nothing installed, an uninstall that removed the folder) writes to
; %TEMP%\kalmet-setup.log instead; the uninstaller moves the folder's
; setup.log there when it removes the folder.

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
!define SERVICE_DESCRIPTION "Installs updates of the Kalmet meeting \
    application that it downloads, once their digest and signature hold."
; The update service opens this path as it is, in no particular registry view.
!define UPDATER_KEY "SOFTWARE\WOW6432Node\Kalmet\Updater"
!define UPDATER_PARENT_KEY "SOFTWARE\WOW6432Node\Kalmet"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kalmet"
!define ENV_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
!define HKLM_HANDLE 0x80000002
!define SC_MANAGER_ALL_ACCESS 0xF003F
!define SERVICE_ALL_ACCESS 0xF01FF
!define SERVICE_NO_CHANGE 0xFFFFFFFF
!define TEMP_LOG "kalmet-setup.log"
!ifndef URL
  !define URL "https://kalmet.example/tools"
!endif

OutFile "${OUTFILE}"
!ifdef ICON
  Icon "${ICON}"
!endif
ShowInstDetails show
VIProductVersion "${VI_VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT} tools"
VIAddVersionKey "CompanyName" "${PRODUCT}"
VIAddVersionKey "LegalCopyright" "Copyright (C) ${PRODUCT}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
!ifdef UNINSTALLER
  Name "${PRODUCT} tools ${VERSION}"
  Caption "Remove ${PRODUCT} tools ${VERSION}"
  VIAddVersionKey "FileDescription" "${PRODUCT} tools uninstaller"
  VIAddVersionKey "OriginalFilename" "uninstall.exe"
  InstallDir "$PROGRAMFILES64\Kalmet"
  Page instfiles
!else
  Name "${PRODUCT} ${VERSION}"
  VIAddVersionKey "FileDescription" "${PRODUCT} tools setup"
  VIAddVersionKey "OriginalFilename" "kalmet-setup-${VERSION}.exe"
  InstallDir "$PROGRAMFILES64\Kalmet"
  InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
  Page directory
  Page instfiles
!endif

Var LogFile
Var LogWho
Var Params
Var ServiceWasRunning
!ifndef UNINSTALLER
  Var Update
  Var Restart
  Var AllowDowngrade
  Var StartFailed
  Var OldDir
!endif

; ---- setup.log ---------------------------------------------------------------

; Writes the text on the stack to the details and, with the time and who
; runs, to the open log.
Function Log
  Exch $R0
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  DetailPrint $R0
  ${If} $LogFile != ""
    ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
    FileWrite $LogFile "$2-$1-$0 $4:$5:$6 | $LogWho | $R0$\r$\n"
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Pop $R0
FunctionEnd
!macro LOG text
  Push "${text}"
  Call Log
!macroend
!define LOG "!insertmacro LOG"

; Opens setup.log in the folder on the stack (none: "") for appending, else
; %TEMP%\kalmet-setup.log, and records the run's arguments there first.
Function OpenLog
  Exch $R0
  ${If} $LogFile != ""
    FileClose $LogFile
    StrCpy $LogFile ""
  ${EndIf}
  ${If} $R0 != ""
  ${AndIf} ${FileExists} "$R0\*.*"
    ClearErrors
    FileOpen $LogFile "$R0\setup.log" a
    ${IfThen} ${Errors} ${|} StrCpy $LogFile "" ${|}
  ${EndIf}
  ${If} $LogFile == ""
    ClearErrors
    FileOpen $LogFile "$TEMP\${TEMP_LOG}" a
    ${IfThen} ${Errors} ${|} StrCpy $LogFile "" ${|}
  ${EndIf}
  ${If} $LogFile != ""
    FileSeek $LogFile 0 END
  ${EndIf}
  ${LOG} "started with: $Params"
  Pop $R0
FunctionEnd

Function CloseLog
  ${If} $LogFile != ""
    FileClose $LogFile
    StrCpy $LogFile ""
  ${EndIf}
FunctionEnd

; Ends the run: the last line of the log, then the exit code.
!macro FINISH code meaning
  ${LOG} "exit code ${code}: ${meaning}"
  Call CloseLog
  SetErrorLevel ${code}
!macroend
!define FINISH "!insertmacro FINISH"

; ---- Command line ------------------------------------------------------------

; Sets $Params to the arguments as given. NSIS cuts a /D= it takes off its
; own copy of the command line ($CMDLINE, GetParameters); the process's
; command line keeps it.
Function ReadParams
  Push $0
  Push $1
  Push $2
  System::Call 'kernel32::GetCommandLineW() w .r0'
  StrCpy $1 $0 1
  ${If} $1 == '"'
    StrCpy $0 $0 "" 1
    ${StrLoc} $2 $0 '"' ">"
  ${Else}
    ${StrLoc} $2 $0 " " ">"
  ${EndIf}
  ${If} $2 == ""
    StrCpy $Params ""
  ${Else}
    IntOp $2 $2 + 1
    StrCpy $Params $0 "" $2
  ${EndIf}
  ${Do}
    StrCpy $1 $Params 1
    ${IfThen} $1 != " " ${|} ${ExitDo} ${|}
    StrCpy $Params $Params "" 1
  ${Loop}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Pushes 1 when the word $R1 stands on its own in the command line before
; /D= or _?= (a folder may contain anything), else 0. Case does not matter.
Function HasFlag
  Exch $R1
  Push $R0
  Push $R2
  StrCpy $R0 " $Params "
  ${StrLoc} $R2 $R0 " /D=" ">"
  ${If} $R2 != ""
    StrCpy $R0 $R0 $R2
    StrCpy $R0 "$R0 "
  ${EndIf}
  ${StrLoc} $R2 $R0 " _?=" ">"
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

; Ends the run unless run by an administrator (exit code 4), logging to the
; folder on the stack.
Function RequireAdmin
  Exch $R0
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    Push $R0
    Call OpenLog
    MessageBox MB_ICONSTOP "This needs an administrator." /SD IDOK
    ${FINISH} 4 "not run as an administrator"
    Quit
  ${EndIf}
  Pop $R0
FunctionEnd

; ---- Machine PATH ----------------------------------------------------------

; Takes a folder from the stack and finds it among the entries of the machine
; PATH (its case and a final backslash do not matter). With $R9 = 1 removes
; every entry naming it, with $R9 = 2 appends it when it is not there, with
; $R9 = 0 only looks; every other entry stays as it was. Pushes 1 when the
; folder was there, 0 when not, and "error" when the PATH could not be read
; or written.
; The value is handled in buffers of its own size, not in NSIS strings: those
; hold NSIS_MAX_STRLEN characters, and a longer PATH written back from one
; would lose its end.
Function EditPath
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
Function RemoveFromPath
  Push $R9
  StrCpy $R9 1
  Exch
  Call EditPath
  Exch
  Pop $R9
FunctionEnd

!ifndef UNINSTALLER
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
!endif

; ---- The update service ------------------------------------------------------

; Asks the service to stop, if it exists, and waits up to 30 seconds for it.
; Sets $ServiceWasRunning to 1 when it ran (or was starting) before.
Function StopService
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $ServiceWasRunning 0
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_MANAGER_ALL_ACCESS}) p .r0'
  ${If} $0 P<> 0
    System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i ${SERVICE_ALL_ACCESS}) p .r1'
    ${If} $1 P<> 0
      System::Call '*(i, i, i, i, i, i, i) p .r2'
      System::Call 'advapi32::QueryServiceStatus(p r1, p r2) i .r3'
      ${If} $3 <> 0
        System::Call '*$2(i, i .r3)'
        ${IfThen} $3 <> 1 ${|} StrCpy $ServiceWasRunning 1 ${|}
      ${EndIf}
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

!ifndef UNINSTALLER
; After a failed run: starts the service again when StopService found it
; running, so that one failed update does not turn updates off.
Function RestartService
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $2 0
  StrCpy $3 0
  ${If} $ServiceWasRunning = 1
    System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_MANAGER_ALL_ACCESS}) p .r0'
    ${If} $0 P<> 0
      System::Call 'advapi32::OpenServiceW(p r0, w "${SERVICE}", i ${SERVICE_ALL_ACCESS}) p .r1 ?e'
      Pop $3
      ${If} $1 P<> 0
        System::Call 'advapi32::StartServiceW(p r1, i 0, p 0) i .r2 ?e'
        Pop $3
        System::Call 'advapi32::CloseServiceHandle(p r1)'
      ${EndIf}
      System::Call 'advapi32::CloseServiceHandle(p r0)'
    ${EndIf}
    ${If} $2 <> 0
    ${OrIf} $3 = 1056  ; ERROR_SERVICE_ALREADY_RUNNING
      ${LOG} "The service ${SERVICE} ran before this run: started again."
    ${Else}
      ${LOG} "The service ${SERVICE} ran before this run, but cannot be \
          started again (error $3)."
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Gives the service handle $1 its description.
Function DescribeService
  Push $0
  Push $2
  ; SERVICE_DESCRIPTIONW: one pointer to the text.
  System::Call '*(w "${SERVICE_DESCRIPTION}") p .r0'
  System::Call 'advapi32::ChangeServiceConfig2W(p r1, i 1, p r0) i .r2 ?e'
  Pop $2
  System::Free $0
  Pop $2
  Pop $0
FunctionEnd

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
      Call DescribeService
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
!else
Function DeleteService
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
!endif

; ---- Files ---------------------------------------------------------------------

; Deletes a file of ours; one in use (a running kalmet) is deleted at the next
; restart instead, which sets the reboot flag.
!macro DELETE_OR_SCHEDULE path
  Delete "${path}"
  ${If} ${FileExists} "${path}"
    Delete /REBOOTOK "${path}"
    ${LOG} "${path} is in use: it is deleted at the next restart."
  ${EndIf}
!macroend
!define DELETE_OR_SCHEDULE "!insertmacro DELETE_OR_SCHEDULE"

!ifndef UNINSTALLER
; ---- Installation --------------------------------------------------------------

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

; Ends the run with exit code 2 when /D= named a folder that cannot be used:
; NSIS itself ignores a /D= it cannot take (quoted, lower case, not last) and
; would install into the previous folder without a word.
Function CheckTargetFolder
  StrCpy $R0 " $Params"
  ${StrLoc} $0 $R0 "/D=" ">"
  ${If} $0 == ""
    Return
  ${EndIf}
  IntOp $1 $0 - 1
  StrCpy $2 $R0 1 $1
  IntOp $1 $0 + 3
  StrCpy $3 $R0 "" $1
  ; Still in NSIS's command line: NSIS did not take it.
  ${GetParameters} $4
  ${StrLoc} $4 " $4" "/D=" ">"
  StrCpy $R1 ""
  StrCpy $6 $INSTDIR 3
  StrCpy $7 $INSTDIR 1 1
  ${If} $2 == '"'
    StrCpy $R1 "a quoted /D= is not taken: write /D=<folder> last, unquoted"
  ${ElseIf} $4 != ""
    StrCpy $R1 "/D=$3 is not taken: it must be upper case, unquoted and last"
  ${ElseIf} $3 != $INSTDIR
  ${AndIf} "$3\" != $INSTDIR
  ${AndIf} $3 != "$INSTDIR\"
    StrCpy $R1 "/D=$3 names no folder that can be used"
  ${ElseIf} ${FileExists} "$INSTDIR"
  ${AndIfNot} ${FileExists} "$INSTDIR\*.*"
    StrCpy $R1 "$INSTDIR is a file"
  ${ElseIf} $7 == ":"
    System::Call 'kernel32::GetDriveTypeW(w r6) i .r5'
    ${If} $5 <= 1  ; DRIVE_UNKNOWN, DRIVE_NO_ROOT_DIR
      StrCpy $R1 "there is no drive $6"
    ${EndIf}
  ${Else}
    StrCpy $7 $INSTDIR 2
    ${IfThen} $7 != "\\" ${|} StrCpy $R1 "$INSTDIR is not a full path" ${|}
  ${EndIf}
  ${If} $R1 != ""
    Push $OldDir
    Call OpenLog
    ${LOG} "The install folder cannot be used: $R1."
    MessageBox MB_ICONSTOP "The install folder cannot be used: $R1." /SD IDOK
    ${FINISH} 2 "failed"
    Quit
  ${EndIf}
FunctionEnd

Function .onInit
  SetRegView 64
  Call ReadParams
  StrCpy $LogWho "setup ${VERSION}"
  StrCpy $ServiceWasRunning 0
  ReadRegStr $OldDir HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ; NSIS takes only an upper-case /S; a lower-case one would open a window
  ; that nobody at a silent deployment sees.
  Push "/S"
  Call HasFlag
  Pop $0
  ${IfThen} $0 = 1 ${|} SetSilent silent ${|}
  Push $OldDir
  Call RequireAdmin
  Call CheckTargetFolder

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
    StrCpy $2 $0
    ${StrLoc} $1 $0 "-" ">"
    ${If} $1 != ""
      StrCpy $0 $0 $1
    ${EndIf}
    ${VersionCompare} $0 "${VERSION_MAIN}" $1
    ${If} $1 = 1
      Push $OldDir
      Call OpenLog
      ${LOG} "${PRODUCT} $2 is installed, newer than ${VERSION}; \
          /ALLOWDOWNGRADE installs over it."
      MessageBox MB_ICONSTOP "${PRODUCT} $2 is installed, newer than ${VERSION}. \
          Run this installer with /ALLOWDOWNGRADE to install it anyway." /SD IDOK
      ${FINISH} 3 "refused: a newer version is installed"
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Function .onUserAbort
  ${If} $LogFile == ""
    Push $OldDir
    Call OpenLog
  ${EndIf}
  ${FINISH} 1 "cancelled"
FunctionEnd

Function .onInstFailed
  Call RestartService
  ${FINISH} 2 "failed"
FunctionEnd

Function .onInstSuccess
  GetErrorLevel $0
  ${If} $0 = 5
    ${FINISH} 5 "installed, but the service did not start"
  ${ElseIf} $0 = 2
    ${FINISH} 2 "failed"
  ${Else}
    ${FINISH} 0 "installed"
  ${EndIf}
FunctionEnd

; An installation moving to $INSTDIR leaves its earlier folder $OldDir: our
; files go (one in use at the next restart), and so does the folder when
; nothing else is in it.
Function LeaveOldFolder
  ${LOG} "Moving from $OldDir."
  Delete "$OldDir\kalmet.exe.old"
  Delete "$OldDir\kalmet-updater.exe.old"
  ${DELETE_OR_SCHEDULE} "$OldDir\kalmet.exe"
  ${DELETE_OR_SCHEDULE} "$OldDir\kalmet-updater.exe"
  ${DELETE_OR_SCHEDULE} "$OldDir\uninstall.exe"
  Delete "$OldDir\setup.log"
  ${If} ${RebootFlag}
    RMDir /REBOOTOK "$OldDir"
  ${Else}
    RMDir "$OldDir"
  ${EndIf}
  ${If} ${FileExists} "$OldDir\*.*"
    ${LOG} "$OldDir holds other files: it stays."
  ${EndIf}
  Push $OldDir
  Call RemoveFromPath
  Pop $1
  ${IfThen} $1 = 1 ${|} StrCpy $Update 0 ${|}  ; so the new folder goes on
FunctionEnd

Section "${PRODUCT}"
  SetRegView 64
  CreateDirectory "$INSTDIR"
  ; A move: the earlier folder's log comes along.
  ${If} $OldDir != ""
  ${AndIf} $OldDir != $INSTDIR
  ${AndIfNot} ${FileExists} "$INSTDIR\setup.log"
    Rename "$OldDir\setup.log" "$INSTDIR\setup.log"
  ${EndIf}
  Push $INSTDIR
  Call OpenLog
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    ${LOG} "Cannot create the folder $INSTDIR."
    SetErrorLevel 2
    Abort
  ${EndIf}
  SetOutPath "$INSTDIR"
  ${LOG} "${PRODUCT} ${VERSION} into $INSTDIR"
  Call StopService

  ${If} $OldDir != ""
  ${AndIf} $OldDir != $INSTDIR
    Call LeaveOldFolder
  ${EndIf}

  !insertmacro REPLACE_FILE "kalmet.exe"
  !insertmacro REPLACE_FILE "kalmet-updater.exe"
  !insertmacro REPLACE_FILE "uninstall.exe"

  ; The update service's key: it reads InstallPath and writes the rest. It
  ; reads PendingUpdate at every question, so a new key gets it (0: nothing
  ; pending); a pending update is the service's business.
  WriteRegStr HKLM "${UPDATER_KEY}" "InstallPath" "$INSTDIR"
  ClearErrors
  ReadRegDWORD $0 HKLM "${UPDATER_KEY}" "PendingUpdate"
  ${IfThen} ${Errors} ${|} WriteRegDWORD HKLM "${UPDATER_KEY}" "PendingUpdate" 0 ${|}

  ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} tools"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kalmet.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "URLInfoAbout" "${URL}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "HelpLink" "${URL}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallDate" "$2$1$0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  ; In place (_?=): the uninstaller returns when it is done.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" \
      '"$INSTDIR\uninstall.exe" _?=$INSTDIR'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" \
      '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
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
SectionEnd

!else
; ---- Uninstallation ------------------------------------------------------------

Function .onInit
  SetRegView 64
  Call ReadParams
  StrCpy $LogWho "uninstall ${VERSION}"
  Push "/S"
  Call HasFlag
  Pop $0
  ${IfThen} $0 = 1 ${|} SetSilent silent ${|}
  ; _?=<folder>, last, as NSIS uninstallers take it; else our own folder.
  ${StrLoc} $0 $Params "_?=" ">"
  ${If} $0 != ""
    IntOp $0 $0 + 3
    StrCpy $INSTDIR $Params "" $0
  ${Else}
    StrCpy $INSTDIR $EXEDIR
  ${EndIf}
  ${StrLoc} $0 " $Params" " /CLEANUP=" ">"
  ${If} $0 != ""
    SetSilent silent
    Call CleanUpAfter
    SetErrorLevel 0
    Quit
  ${EndIf}
  Push $INSTDIR
  Call RequireAdmin
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    Push ""
    Call OpenLog
    ${LOG} "There is no folder $INSTDIR."
    ${FINISH} 2 "failed"
    Quit
  ${EndIf}
  ${IfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION \
        "Remove ${PRODUCT} tools from $INSTDIR?" IDYES confirmed
    Push $INSTDIR
    Call OpenLog
    ${FINISH} 1 "cancelled"
    Quit
  ${EndIf}
  confirmed:
FunctionEnd

; This program runs from the folder it removes. A running program cannot be
; deleted, but Windows lets it be renamed within its drive: out of the
; folder, and deleted at the next restart. Where that is refused too (Wine),
; a copy of it deletes it as soon as this process has ended.
Function RemoveSelf
  ${If} $EXEDIR != $INSTDIR
    ${DELETE_OR_SCHEDULE} "$INSTDIR\uninstall.exe"
    Return
  ${EndIf}
  ; $PLUGINSDIR, not a name of its own in %TEMP%: when SYSTEM runs this,
  ; %TEMP% may be C:\Windows\Temp, where others could swap a file before it
  ; runs; NSIS already loads its plug-ins from there.
  InitPluginsDir
  StrCpy $0 "$PLUGINSDIR\uninstall.old"
  System::Call 'kernel32::MoveFileExW(w "$EXEPATH", w r0, i 0) i .r1'
  ${If} $1 <> 0
    System::Call 'kernel32::MoveFileExW(w r0, p 0, i 4)'  ; at the next restart
    Return
  ${EndIf}
  StrCpy $0 "$PLUGINSDIR\cleanup.exe"
  System::Call 'kernel32::CopyFileW(w "$EXEPATH", w r0, i 1) i .r1'
  System::Call 'kernel32::GetCurrentProcessId() i .r2'
  ${If} $1 <> 0
    Exec '"$0" /S /CLEANUP=$2 _?=$INSTDIR'
    ${LOG} "$EXEPATH goes as soon as this run has ended."
  ${Else}
    ${DELETE_OR_SCHEDULE} "$EXEPATH"
  ${EndIf}
FunctionEnd

; The copy started by RemoveSelf: waits up to a minute for the uninstaller
; (process id after /CLEANUP=) to end, deletes it and the folder if empty.
Function CleanUpAfter
  Push $0
  StrCpy $0 " $Params"
  ${StrLoc} $1 $0 " /CLEANUP=" ">"
  IntOp $1 $1 + 10
  StrCpy $0 $0 "" $1
  IntOp $0 $0 + 0
  System::Call 'kernel32::OpenProcess(i 0x100000, i 0, i r0) p .r1'  ; SYNCHRONIZE
  ${If} $1 P<> 0
    System::Call 'kernel32::WaitForSingleObject(p r1, i 60000) i .r2'
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  System::Call 'kernel32::MoveFileExW(w "$EXEPATH", p 0, i 4)'
  Pop $0
FunctionEnd

; Appends $INSTDIR\setup.log to %TEMP%\kalmet-setup.log and deletes it.
Function MoveLogAway
  ClearErrors
  FileOpen $0 "$INSTDIR\setup.log" r
  ${If} ${Errors}
    Return
  ${EndIf}
  FileOpen $1 "$TEMP\${TEMP_LOG}" a
  ${IfNot} ${Errors}
    FileSeek $1 0 END
    ${Do}
      ClearErrors
      FileRead $0 $2
      ${IfThen} ${Errors} ${|} ${ExitDo} ${|}
      FileWrite $1 $2
    ${Loop}
    FileClose $1
  ${EndIf}
  FileClose $0
  Delete "$INSTDIR\setup.log"
FunctionEnd

Section "Remove"
  SetRegView 64
  Push $INSTDIR
  Call OpenLog
  ${LOG} "Removing ${PRODUCT} tools from $INSTDIR"
  Call StopService
  Call DeleteService
  Delete "$INSTDIR\kalmet.exe.old"
  Delete "$INSTDIR\kalmet-updater.exe.old"
  ${DELETE_OR_SCHEDULE} "$INSTDIR\kalmet.exe"
  ${DELETE_OR_SCHEDULE} "$INSTDIR\kalmet-updater.exe"
  Push "$INSTDIR"
  Call RemoveFromPath
  Pop $0
  DeleteRegKey HKLM "${UPDATER_KEY}"
  DeleteRegKey /ifempty HKLM "${UPDATER_PARENT_KEY}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Call RemoveSelf
  ${If} ${RebootFlag}
    ${FINISH} 3010 "removed; a file in use is deleted at the next restart"
  ${Else}
    ${FINISH} 0 "removed"
  ${EndIf}
  Call MoveLogAway
  ; Not /r: whatever else the user put in the folder stays.
  ${If} ${RebootFlag}
    RMDir /REBOOTOK "$INSTDIR"
  ${Else}
    RMDir "$INSTDIR"
  ${EndIf}
SectionEnd
!endif
