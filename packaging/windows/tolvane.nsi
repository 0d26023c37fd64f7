; The Tolvane installer for one Windows user: no administrator needed.
;   makensis -DDIST=<gathered folder> -DLIST=<file list> -DOUTFILE=<setup.exe>
;            -DVERSION=<x.y.z> tolvane.nsi
; It installs into the user's local programs folder, adds a Start-menu entry,
; starts the program at log-on and makes it the handler of tolvane:// addresses.
; Uninstalling removes exactly those; the user's settings (%APPDATA%\Tolvane),
; log, card files and documents stay.
Unicode true
; A 64-bit installer for the 64-bit program (it also runs where no 32-bit
; subsystem is installed).
Target amd64-unicode
SetCompressor zlib
RequestExecutionLevel user

!include "MUI2.nsh"

Name "Tolvane"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Tolvane"
InstallDirRegKey HKCU "Software\Tolvane" "InstallDir"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1043 "ProductName" "Tolvane"
VIAddVersionKey /LANG=1043 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1043 "FileDescription" "Tolvane installatie"
VIAddVersionKey /LANG=1043 "LegalCopyright" "Tolvane"

!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tolvane"
!define SCHEME_KEY "Software\Classes\tolvane"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Dutch"

; The gathered files: installed one by one, and removed one by one.
!macro TolvaneFile path
    !ifdef INSTALLING
        SetOutPath "$INSTDIR"
        File "/oname=${path}" "${DIST}\${path}"
    !else
        Delete "$INSTDIR\${path}"
    !endif
!macroend
!macro TolvaneMakeFolder path
    !ifdef INSTALLING
        CreateDirectory "$INSTDIR\${path}"
    !endif
!macroend
!macro TolvaneFolder path
    !ifndef INSTALLING
        RMDir "$INSTDIR\${path}"
    !endif
!macroend

Section "Tolvane"
    SetShellVarContext current
    SetOutPath "$INSTDIR"
    !define INSTALLING
    !include "${LIST}"
    !undef INSTALLING
    WriteUninstaller "$INSTDIR\uninstall.exe"
    WriteRegStr HKCU "Software\Tolvane" "InstallDir" "$INSTDIR"

    CreateShortcut "$SMPROGRAMS\Tolvane.lnk" "$INSTDIR\tolvane.exe"
    WriteRegStr HKCU "${RUN_KEY}" "Tolvane" '"$INSTDIR\tolvane.exe"'

    WriteRegStr HKCU "${SCHEME_KEY}" "" "URL:Tolvane Protocol"
    WriteRegStr HKCU "${SCHEME_KEY}" "URL Protocol" ""
    WriteRegStr HKCU "${SCHEME_KEY}\DefaultIcon" "" '"$INSTDIR\tolvane.exe",0'
    WriteRegStr HKCU "${SCHEME_KEY}\shell\open\command" "" '"$INSTDIR\tolvane.exe" "%1"'

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Tolvane"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Tolvane"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\tolvane.exe",0'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    SetShellVarContext current
    ; Only what was installed: the folder may have been chosen beside other files.
    !include "${LIST}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"

    Delete "$SMPROGRAMS\Tolvane.lnk"
    DeleteRegValue HKCU "${RUN_KEY}" "Tolvane"
    DeleteRegKey HKCU "${SCHEME_KEY}"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    DeleteRegKey HKCU "Software\Tolvane"
SectionEnd
