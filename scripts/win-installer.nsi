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
; under %LOCALAPPDATA%\Programs\Qel and three registry places under
; HKEY_CURRENT_USER: its uninstall entry, the user's PATH, nothing else.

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

Section "Qel"
  SetOutPath "$INSTDIR"
  File "${STAGE}\qel.exe"
!ifdef COMPLETION
  File "${STAGE}\qel.ps1"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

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
  ; Only the files this installer puts there: anything else the user keeps
  ; in the directory stays, and with it the directory.
  Delete "$INSTDIR\qel.exe"
  Delete "$INSTDIR\qel.ps1"
  Delete "$INSTDIR\uninstall.exe"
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
SectionEnd
