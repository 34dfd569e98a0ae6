; The per-user Windows installer of qel, compiled by scripts/win-installer:
;   makensis -DVERSION=<version> -DVIVERSION=<a.b.c.d> -DPUBLISHER=<name> -DCOPYRIGHT=<text>
;            -DSTAGE=<dir> -DOUTFILE=<exe> -DSIZE_KB=<n> [-DCOMPLETION] [-DSIGN=<command>] win-installer.nsi
; PUBLISHER and COPYRIGHT are the build's QEL_PUBLISHER and QEL_COPYRIGHT, the
; names qel.exe's own version resource carries.
; STAGE holds qel.exe and, with COMPLETION, qel.ps1. SIGN, when given, is run
; as `SIGN <file>` on the uninstaller before it is packed, so that it carries
; the same signature as the installer and qel.exe.
;
; It needs no elevation: everything it writes is the user's own, the files
; under %LOCALAPPDATA%\Programs\Qel and registry places under
; HKEY_CURRENT_USER: its uninstall entry, the user's PATH, and only when an
; uninstall finds a file still running, a RunOnce entry that removes it at
; the next logon; nothing else.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include LogicLib.nsh
!include WinMessages.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Qel"
!define ENV_KEY "Environment"
!define REG_SZ 1
!define REG_EXPAND_SZ 2
; The logon task that `qel agent install` registers to run `qel agent run`.
!define TASK_NAME "Qel Host Agent"
; By its full path: a schtasks.exe beside the installer (a Downloads folder)
; must never run in its place.
!define SCHTASKS '"$SYSDIR\schtasks.exe"'
!define RUNONCE_KEY "Software\Microsoft\Windows\CurrentVersion\RunOnce"
!define CLEANUP_VALUE "Qel uninstall cleanup"

Name "Qel CLI ${VERSION}"
OutFile "${OUTFILE}"
; An upgrade goes where the installed version is.
InstallDir "$LOCALAPPDATA\Programs\Qel"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VIVERSION}"
VIFileVersion "${VIVERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "Qel CLI"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "Qel CLI installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${COPYRIGHT}"

!ifdef SIGN
!uninstfinalize '${SIGN} "%1"'
!endif

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var PathValue  ; the user's PATH as stored, unexpanded
Var PathType   ; its registry type, REG_SZ or REG_EXPAND_SZ
Var PathState  ; "ok", "absent", or why it must be left alone
Var PathNew
Var Entry
Var Found
Var Kept
Var TaskEnded  ; 1 when this run ended the logon task's run of qel.exe

!macro PATH_FUNCTIONS un
; Reads the user's PATH into $PathValue and $PathType. $PathState is "ok",
; "absent", or a reason not to rewrite it: a value longer than the
; installer's strings (reading it would cut it, writing it back would lose
; entries) or of a type other than a string.
Function ${un}ReadUserPath
  Push $0
  Push $1
  Push $2
  StrCpy $PathValue ""
  StrCpy $PathType ${REG_EXPAND_SZ}
  ; RRF_RT_ANY | RRF_NOEXPAND: type and size in bytes of the stored value.
  System::Call 'advapi32::RegGetValueW(p 0x80000001, w "${ENV_KEY}", w "Path", i 0x1000ffff, *i 0 r0, p 0, *i 0 r1) i .r2'
  ${If} $2 = 2
    StrCpy $PathState "absent"
  ${ElseIf} $2 <> 0
    StrCpy $PathState "unreadable (error $2)"
  ${ElseIf} $0 <> ${REG_SZ}
  ${AndIf} $0 <> ${REG_EXPAND_SZ}
    StrCpy $PathState "not a string (type $0)"
  ${Else}
    IntOp $1 $1 / 2
    ${If} $1 >= ${NSIS_MAX_STRLEN}
      StrCpy $PathState "longer than ${NSIS_MAX_STRLEN} characters"
    ${Else}
      StrCpy $PathType $0
      ClearErrors
      ReadRegStr $PathValue HKCU "${ENV_KEY}" "Path"
      ${If} ${Errors}
        StrCpy $PathState "unreadable"
      ${Else}
        StrCpy $PathState "ok"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; $PathNew = $PathValue without its first entry equal to $Entry (letter case
; and a trailing backslash aside, as Windows compares them); $Found = 1 when
; there was one; $Kept = how many entries remain. Every other entry, empty
; ones too, stays as it was.
Function ${un}RemoveEntry
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $PathNew ""
  StrCpy $Found 0
  StrCpy $Kept 0
  StrLen $3 $PathValue
  StrCpy $0 0
  StrCpy $2 ""
  ${Do}
    ${If} $0 >= $3
      StrCpy $1 ";"
    ${Else}
      StrCpy $1 $PathValue 1 $0
    ${EndIf}
    ${If} $1 == ";"
      ${If} $Found = 0
      ${AndIf} $2 == $Entry
        StrCpy $Found 1
      ${ElseIf} $Found = 0
      ${AndIf} $2 == "$Entry\"
        StrCpy $Found 1
      ${ElseIf} $Kept = 0
        StrCpy $PathNew $2
        IntOp $Kept $Kept + 1
      ${Else}
        StrCpy $PathNew "$PathNew;$2"
        IntOp $Kept $Kept + 1
      ${EndIf}
      StrCpy $2 ""
      ${If} $0 >= $3
        ${ExitDo}
      ${EndIf}
    ${Else}
      StrCpy $2 "$2$1"
    ${EndIf}
    IntOp $0 $0 + 1
  ${Loop}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Writes $PathNew back with the type the value had (a new value is
; REG_EXPAND_SZ, like the one Windows makes) and tells running programs, so
; that consoles started from now on see it.
Function ${un}WriteUserPath
  ${If} $PathType = ${REG_SZ}
    WriteRegStr HKCU "${ENV_KEY}" "Path" $PathNew
  ${Else}
    WriteRegExpandStr HKCU "${ENV_KEY}" "Path" $PathNew
  ${EndIf}
FunctionEnd

; SMTO_ABORTIFHUNG: a program that does not answer its messages is skipped
; instead of holding the installer for the whole time-out.
Function ${un}AnnounceEnvironment
  Push $0
  System::Call 'user32::SendMessageTimeoutW(p ${HWND_BROADCAST}, i ${WM_SETTINGCHANGE}, p 0, w "Environment", i 2, i 5000, *p 0) p .r0'
  Pop $0
FunctionEnd
!macroend
!insertmacro PATH_FUNCTIONS ""
!insertmacro PATH_FUNCTIONS "un."

; The logon task as the task scheduler reports it, in one query:
;   schtasks /Query /TN "Qel Host Agent" /V /FO CSV /NH
; prints one line of quoted, comma-separated fields (a quote inside a field
; doubled, or on some systems left single) in a fixed order, whatever the
; system's language: 4 the status ("Running" in English, translated
; elsewhere), 7 the last result (267009, SCHED_S_TASK_RUNNING, while a run
; goes on, in every language), 9 the action ("Task To Run"). The installer's
; strings hold the first NSIS_MAX_STRLEN characters of it, which take in
; those fields.
!macro TASK_FUNCTIONS un
; $R5 = field $R4 (from 1) of the CSV line $R3, without its quotes; empty
; when the line has fewer fields.
Function ${un}CsvField
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $R5 ""
  StrLen $3 $R3
  ; The line starts at its first quote (the tool may print a blank line
  ; before it).
  StrCpy $0 0
  ${Do}
    ${IfThen} $0 >= $3 ${|} ${ExitDo} ${|}
    StrCpy $2 $R3 1 $0
    ${IfThen} $2 == '"' ${|} ${ExitDo} ${|}
    IntOp $0 $0 + 1
  ${Loop}
  IntOp $0 $0 + 1
  StrCpy $1 1
  ${Do}
    ${IfThen} $0 >= $3 ${|} ${ExitDo} ${|}
    StrCpy $2 $R3 1 $0
    ${If} $2 == '"'
      StrCpy $2 $R3 2 $0
      ${If} $2 == '""'
        ; A doubled quote: one quote of the field.
        ${If} $1 = $R4
          StrCpy $R5 "$R5$\""
        ${EndIf}
        IntOp $0 $0 + 2
        ${Continue}
      ${EndIf}
      StrCpy $2 $R3 3 $0
      ${If} $2 == '","'
        ${IfThen} $1 = $R4 ${|} ${ExitDo} ${|}
        IntOp $1 $1 + 1
        IntOp $0 $0 + 3
        ${Continue}
      ${EndIf}
      IntOp $4 $0 + 1
      StrCpy $2 $R3 1 $4
      ${If} $2 == ""
      ${OrIf} $2 == "$\r"
      ${OrIf} $2 == "$\n"
        ; The closing quote of the last field.
        ${IfThen} $1 <> $R4 ${|} StrCpy $R5 "" ${|}
        ${ExitDo}
      ${EndIf}
      ; A quote left single inside the field.
      StrCpy $2 '"'
    ${EndIf}
    ${IfThen} $1 = $R4 ${|} StrCpy $R5 "$R5$2" ${|}
    IntOp $0 $0 + 1
  ${Loop}
  ${IfThen} $1 <> $R4 ${|} StrCpy $R5 "" ${|}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; $R6 = 1 when the task exists and its action is this installation's
; `"$INSTDIR\qel.exe" agent run` (letter case aside, as Windows compares
; paths), else 0; $R7 = 1 when it is ours and a run of it goes on, else 0.
Function ${un}QueryTask
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  StrCpy $R6 0
  StrCpy $R7 0
  nsExec::ExecToStack '${SCHTASKS} /Query /TN "${TASK_NAME}" /V /FO CSV /NH'
  Pop $R2
  Pop $R3
  ${If} $R2 == 0
    StrCpy $R4 9
    Call ${un}CsvField
    ${If} $R5 == '"$INSTDIR\qel.exe" agent run'
      StrCpy $R6 1
      StrCpy $R4 4
      Call ${un}CsvField
      ${IfThen} $R5 == "Running" ${|} StrCpy $R7 1 ${|}
      StrCpy $R4 7
      Call ${un}CsvField
      ${IfThen} $R5 == "267009" ${|} StrCpy $R7 1 ${|}
    ${EndIf}
  ${EndIf}
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
FunctionEnd
!macroend
!insertmacro TASK_FUNCTIONS ""
!insertmacro TASK_FUNCTIONS "un."

; Replacing qel.exe while it runs. Windows refuses to overwrite or delete
; the file of a running program, and `qel agent run`, started by the logon
; task at every logon, runs all the time; NSIS would then keep the old file
; (silently, under /S) or stop to ask. A running program's file can still be
; renamed in its directory, though. So, only when qel.exe is in use:
;   1. if the logon task of this installation reports a run going on, end
;      it (schtasks /End, whose exit status says nothing about whether a
;      run was going on) and wait for its process to let the file go;
;   2. if something else still runs it (a console's qel mail listen), move it
;      aside to .qel-old-<n>.exe, which that process keeps running from;
; the new file then goes in place, and the installer starts the task again
; if, and only if, it ended a run of it. Moved-aside files are removed by
; the next install or uninstall once nothing runs them.
!macro UPGRADE_FUNCTIONS un
; $R0 = 1 when $INSTDIR\qel.exe exists and cannot be opened for writing.
Function ${un}ExeInUse
  StrCpy $R0 0
  ${If} ${FileExists} "$INSTDIR\qel.exe"
    ClearErrors
    FileOpen $R1 "$INSTDIR\qel.exe" a
    ${If} ${Errors}
      StrCpy $R0 1
    ${Else}
      FileClose $R1
    ${EndIf}
  ${EndIf}
FunctionEnd

; Ends the task's run when one goes on ($R7 from QueryTask) and waits for
; its process to let qel.exe go; sets $TaskEnded.
Function ${un}EndTaskRun
  Push $R0
  Push $R1
  Push $R2
  ${If} $R7 = 1
    nsExec::Exec '${SCHTASKS} /End /TN "${TASK_NAME}"'
    Pop $R2
    StrCpy $TaskEnded 1
    DetailPrint "Ended the running ${TASK_NAME}."
    ; The ended process may take a moment to exit.
    ${For} $R2 1 50
      Call ${un}ExeInUse
      ${IfThen} $R0 = 0 ${|} ${Break} ${|}
      Sleep 200
    ${Next}
  ${EndIf}
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; Leaves $INSTDIR\qel.exe free to replace or delete, as above; sets
; $TaskEnded. The error flag is set when it is still there and in use.
Function ${un}FreeExe
  Push $R0
  Push $R1
  Push $R2
  Push $R6
  Push $R7
  StrCpy $TaskEnded 0
  Call ${un}ExeInUse
  ${If} $R0 = 1
    Call ${un}QueryTask
    Call ${un}EndTaskRun
    Call ${un}ExeInUse
  ${EndIf}
  ClearErrors
  ${If} $R0 = 1
    StrCpy $R2 1
    ${While} ${FileExists} "$INSTDIR\.qel-old-$R2.exe"
      IntOp $R2 $R2 + 1
    ${EndWhile}
    Rename "$INSTDIR\qel.exe" "$INSTDIR\.qel-old-$R2.exe"
    ${IfNot} ${Errors}
      DetailPrint "qel.exe is running; moved it aside to .qel-old-$R2.exe."
    ${EndIf}
  ${EndIf}
  Pop $R7
  Pop $R6
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
!macroend
!insertmacro UPGRADE_FUNCTIONS ""
!insertmacro UPGRADE_FUNCTIONS "un."

; The uninstaller takes the logon task with the program it runs: a task left
; behind would fail at every logon. Only the task whose action is this
; installation's qel.exe; one that runs another copy is that copy's.
Function un.RemoveTask
  Push $R6
  Push $R7
  Call un.QueryTask
  ${If} $R6 = 1
    Call un.EndTaskRun
    Push $R2
    nsExec::Exec '${SCHTASKS} /Delete /TN "${TASK_NAME}" /F'
    Pop $R2
    ${If} $R2 == 0
      DetailPrint "Removed the ${TASK_NAME} logon task."
    ${Else}
      DetailPrint "Could not remove the ${TASK_NAME} logon task; remove it in Task Scheduler."
    ${EndIf}
    Pop $R2
  ${EndIf}
  Pop $R7
  Pop $R6
FunctionEnd

; Starts the logon task again if FreeExe ended its run.
Function RestartTask
  ${If} $TaskEnded = 1
    Push $R0
    nsExec::Exec '${SCHTASKS} /Run /TN "${TASK_NAME}"'
    Pop $R0
    ${If} $R0 == 0
      DetailPrint "Started ${TASK_NAME} again."
    ${Else}
      DetailPrint "Could not start ${TASK_NAME} again; run qel agent service."
    ${EndIf}
    Pop $R0
  ${EndIf}
FunctionEnd

Section "Qel"
  SetOutPath "$INSTDIR"
  Call FreeExe
  ${If} ${Errors}
    Call RestartTask
    Abort "qel.exe is in use and cannot be replaced. Close the programs that run it and install again."
  ${EndIf}
  ; Earlier moved-aside copies that nothing runs any more; a running one
  ; stays until a later install or the uninstall.
  Delete "$INSTDIR\.qel-old-*.exe"
  ClearErrors
  File "${STAGE}\qel.exe"
!ifdef COMPLETION
  File "${STAGE}\qel.ps1"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"
  Call RestartTask

  ; One entry, named Qel, whatever the version: a newer version rewrites it.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Qel CLI"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\qel.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}

  Call ReadUserPath
  ${If} $PathState != "ok"
  ${AndIf} $PathState != "absent"
    DetailPrint "Your PATH was not changed: it is $PathState. Add $INSTDIR to it yourself."
    Return
  ${EndIf}
  StrCpy $Entry "$INSTDIR"
  Call RemoveEntry
  ${If} $Found = 1
    ; Already there: put there by an earlier version of this installer
    ; (whose PathEntry stays) or by the user (whose entry is theirs to keep).
    DetailPrint "$INSTDIR is on your PATH already."
    Return
  ${EndIf}
  ; Measured before joining: a joined string longer than the installer's
  ; strings would be cut short without a word.
  StrLen $0 $PathValue
  StrLen $1 $INSTDIR
  IntOp $0 $0 + $1
  IntOp $0 $0 + 1
  ${If} $0 >= ${NSIS_MAX_STRLEN}
    DetailPrint "Your PATH was not changed: with $INSTDIR it would be too long. Add it yourself."
    Return
  ${EndIf}
  ${If} $PathState == "absent"
    StrCpy $PathNew "$INSTDIR"
  ${Else}
    StrCpy $PathNew "$PathValue;$INSTDIR"
  ${EndIf}
  Call WriteUserPath
  ; The exact entry added, for the uninstaller to take out again.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "PathEntry" "$INSTDIR"
  Call AnnounceEnvironment
  DetailPrint "Added $INSTDIR to your PATH; consoles opened from now on find qel."
SectionEnd

Section "Uninstall"
  ; The logon task goes first, its run ended; a qel.exe still running
  ; elsewhere is moved aside, so that what is left to remove later is never
  ; named qel.exe, which a new install may have put there by then.
  Call un.RemoveTask
  Call un.FreeExe
  ; Only the files this installer puts there: anything else the user keeps
  ; in the directory stays, and with it the directory.
  Delete "$INSTDIR\qel.exe"
  Delete "$INSTDIR\qel.ps1"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$INSTDIR\.qel-old-*.exe"
  ${If} ${FileExists} "$INSTDIR\.qel-old-*.exe"
    ; Still running. Deleting at the next restart (MoveFileEx's
    ; MOVEFILE_DELAY_UNTIL_REBOOT, NSIS's Delete /REBOOTOK) needs
    ; administrator rights, which this per-user uninstaller does not have,
    ; and would fail silently. The user's RunOnce entry runs as the user at
    ; the next logon, once, and Windows removes it before it runs; the
    ; directory goes with it only if nothing else is left in it.
    WriteRegStr HKCU "${RUNONCE_KEY}" "${CLEANUP_VALUE}" \
      '"$SYSDIR\cmd.exe" /d /c del /f /q "$INSTDIR\.qel-old-*.exe" & rmdir "$INSTDIR"'
    DetailPrint "A moved-aside qel.exe still runs; it is removed at your next logon."
  ${EndIf}
  RMDir "$INSTDIR"

  ClearErrors
  ReadRegStr $Entry HKCU "${UNINSTALL_KEY}" "PathEntry"
  ${IfNot} ${Errors}
  ${AndIf} $Entry != ""
    Call un.ReadUserPath
    ${If} $PathState == "ok"
      Call un.RemoveEntry
      ${If} $Found = 1
        ${If} $Kept = 0
          ; The installer made the value; nothing of the user's is in it.
          DeleteRegValue HKCU "${ENV_KEY}" "Path"
        ${Else}
          Call un.WriteUserPath
        ${EndIf}
        Call un.AnnounceEnvironment
      ${EndIf}
    ${Else}
      DetailPrint "Your PATH was not changed: it is $PathState. Remove $Entry from it yourself."
    ${EndIf}
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The identities are the user's, not the program's: a registered host
  ; and its keys outlive a reinstall.
  DetailPrint "Your Qel identity and settings in $PROFILE\.config\qel were kept; delete that folder to remove them."
SectionEnd
