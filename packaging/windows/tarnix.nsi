; The per-user Windows installer of the download engine: no elevation, the program under
; %LOCALAPPDATA%\Programs\Tarnix, registered as the browser extensions' native-messaging host,
; an entry in the user's list of installed programs, and an uninstaller.
;
; scripts/build-windows.sh builds it: makensis -DVERSION=... -DPROGRAM=<tarnix-component.exe>
; -DEXTENSION_IDS="<ids>" -DOUTFILE=<TarnixSetup-VERSION.exe> tarnix.nsi
;
; Command line: /S silent; /D=<folder> (last, unquoted) another folder; /EXTID=<id>[,<id>...]
; more extension ids to allow (an upgrade without it keeps those of before); /AUTOSTART start
; the engine when the user logs on (an upgrade keeps an entry that starts this folder's program).
; Exit status: 0 installed; 2 aborted (the program stayed in use, or the registration failed).

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"

!macro Required name
  !ifndef ${name}
    !error "define ${name} (see scripts/build-windows.sh)"
  !endif
!macroend
!insertmacro Required VERSION
!insertmacro Required PROGRAM
!insertmacro Required EXTENSION_IDS
!insertmacro Required OUTFILE

!define EXE "tarnix-component.exe"
!define HOST_NAME "com.kovalo.downloader"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnix"
; The engine's own autostart entry (its /autostart route and native host write the same).
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define AUTOSTART_VALUE "KovaloAutoDownloaderComponent"
; How long a browser's native-messaging host may keep the program busy: 60 tries, 0.5 s apart.
!define BUSY_TRIES 60

Name "Tarnix"
Caption "Tarnix ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Tarnix"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "Tarnix ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "Tarnix"
VIAddVersionKey /LANG=0 "CompanyName" "Kovalo"
VIAddVersionKey /LANG=0 "FileDescription" "Tarnix Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Kovalo"

Var ExtraIds
Var EngineWasRunning

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

LangString SecMainName ${LANG_SIMPCHINESE} "下载引擎"
LangString SecMainName ${LANG_ENGLISH} "Download engine"
LangString SecAutostartName ${LANG_SIMPCHINESE} "登录时自动启动"
LangString SecAutostartName ${LANG_ENGLISH} "Start when I log on"
LangString Busy ${LANG_SIMPCHINESE} "$INSTDIR\${EXE} 仍在使用中。请关闭浏览器后重试。"
LangString Busy ${LANG_ENGLISH} "$INSTDIR\${EXE} is still in use. Close the browser and retry."
LangString StillRunning ${LANG_SIMPCHINESE} "正在运行的下载引擎没有退出。"
LangString StillRunning ${LANG_ENGLISH} "The running download engine did not stop."
LangString RegisterFailed ${LANG_SIMPCHINESE} "无法向浏览器注册下载引擎（扩展 ID 有误？）。"
LangString RegisterFailed ${LANG_ENGLISH} "The engine could not be registered with the browsers (a wrong extension id?)."
LangString UnregisterFailed ${LANG_SIMPCHINESE} "部分浏览器注册未能移除。"
LangString UnregisterFailed ${LANG_ENGLISH} "Some browser registrations could not be removed."

; Deletes $INSTDIR\${EXE}, trying again while something still runs it (a browser starts the
; program for each native-messaging request). Leaves "free" or "busy" on the stack.
!macro DeleteProgram un
Function ${un}DeleteProgram
  Push $1
  StrCpy $1 0
  try:
    Delete "$INSTDIR\${EXE}"
    IfFileExists "$INSTDIR\${EXE}" 0 free
    IntOp $1 $1 + 1
    IntCmp $1 ${BUSY_TRIES} 0 wait 0
    StrCpy $1 0
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(Busy)" /SD IDCANCEL IDRETRY try
    Pop $1
    Push "busy"
    Return
  wait:
    Sleep 500
    Goto try
  free:
    Pop $1
    Push "free"
FunctionEnd
!macroend
!insertmacro DeleteProgram ""
!insertmacro DeleteProgram "un."

; Stops the engine that runs (any version) through its own graceful shutdown, with the given
; program; 1 on the stack when one was running and has stopped, else 0.
!macro StopEngine un
Function ${un}StopEngine
  Exch $0
  nsExec::ExecToLog '"$0" --shutdown'
  Pop $0
  ${If} $0 == 1
    DetailPrint "$(StillRunning)"
  ${EndIf}
  ${If} $0 == 0
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Exch $0
FunctionEnd
!macroend
!insertmacro StopEngine ""
!insertmacro StopEngine "un."

; 1 on the stack when the autostart value starts a program inside $INSTDIR, else 0.
!macro AutostartIsOurs un
Function ${un}AutostartIsOurs
  Push $0
  Push $1
  ReadRegStr $0 HKCU "${RUN_KEY}" "${AUTOSTART_VALUE}"
  StrCpy $1 $0 1
  ${If} $1 == '"'
    StrCpy $0 $0 "" 1
  ${EndIf}
  StrLen $1 "$INSTDIR\"
  StrCpy $0 $0 $1
  ; StrCmp ignores case, as Windows paths do.
  ${If} $0 == "$INSTDIR\"
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd
!macroend
!insertmacro AutostartIsOurs ""
!insertmacro AutostartIsOurs "un."

Section "$(SecMainName)" SecMain
  SectionIn RO
  InitPluginsDir
  ; This version's program stops whatever version runs, before any file is replaced.
  File "/oname=$PLUGINSDIR\${EXE}" "${PROGRAM}"
  Push "$PLUGINSDIR\${EXE}"
  Call StopEngine
  Pop $EngineWasRunning

  SetOutPath "$INSTDIR"
  Call DeleteProgram
  Pop $0
  ${If} $0 != "free"
    SetErrorLevel 2
    Abort
  ${EndIf}
  File "/oname=${EXE}" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Tarnix"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "Kovalo"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}"'
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K /G=0" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
  WriteRegStr HKCU "${UNINST_KEY}" "ExtraExtensionIds" $ExtraIds

  ; The program writes the manifests beside itself and each browser's key, as its own
  ; --install-native-host does; extra ids come comma-separated.
  ${WordReplace} $ExtraIds "," " " "+" $1
  nsExec::ExecToLog '"$INSTDIR\${EXE}" --install-native-host ${EXTENSION_IDS} $1'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "$(RegisterFailed)" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
SectionEnd

Section /o "$(SecAutostartName)" SecAutostart
  ; The form the engine writes: the quoted program path, nothing after it.
  WriteRegStr HKCU "${RUN_KEY}" "${AUTOSTART_VALUE}" '"$INSTDIR\${EXE}"'
SectionEnd

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/EXTID=" $ExtraIds
  ${If} ${Errors}
    ; An upgrade keeps the ids that the first install was given.
    ReadRegStr $ExtraIds HKCU "${UNINST_KEY}" "ExtraExtensionIds"
  ${EndIf}
  ; Autostart stays as it was on an upgrade unless asked for.
  ClearErrors
  ${GetOptions} $R0 "/AUTOSTART" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecAutostart}
  ${Else}
    Call AutostartIsOurs
    Pop $R1
    ${If} $R1 == 1
      !insertmacro SelectSection ${SecAutostart}
    ${EndIf}
  ${EndIf}
FunctionEnd

Function .onInstSuccess
  ; An engine that ran before the upgrade runs again, with its downloads.
  ${If} $EngineWasRunning == 1
    ExecShell "" "$INSTDIR\${EXE}" "--no-ui" SW_HIDE
  ${EndIf}
FunctionEnd

; Downloads, their part files, the task journal, the settings and the log live outside this
; folder and stay.
Section "Uninstall"
  InitPluginsDir
  ; A copy runs the steps, so that the program itself can go first.
  CopyFiles /SILENT "$INSTDIR\${EXE}" "$PLUGINSDIR\${EXE}"
  Push "$PLUGINSDIR\${EXE}"
  Call un.StopEngine
  Pop $0
  Call un.DeleteProgram
  Pop $0
  ${If} $0 != "free"
    SetErrorLevel 2
    Abort
  ${EndIf}
  ; Every browser's key, and the manifests they name.
  nsExec::ExecToLog '"$PLUGINSDIR\${EXE}" --uninstall-native-host'
  Pop $0
  ${If} $0 != 0
    DetailPrint "$(UnregisterFailed)"
  ${EndIf}
  Delete "$INSTDIR\${HOST_NAME}.json"
  Delete "$INSTDIR\${HOST_NAME}.firefox.json"
  ; An autostart entry that starts the program of this folder, whoever wrote it.
  Call un.AutostartIsOurs
  Pop $0
  ${If} $0 == 1
    DeleteRegValue HKCU "${RUN_KEY}" "${AUTOSTART_VALUE}"
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd
