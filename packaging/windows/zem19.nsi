; The Windows installer of ZEM 19: the clerk's folder (build/windows/deploy) under
; Program Files\ZEM 19, its Data folder writable by the workstation's users (the settings file
; lives there), a Start-menu entry with the program's icon, and an uninstaller that leaves Data
; with the settings file in place.
;
; Built by `cmake --build build/windows --target windows-installer` (make windows-installer):
;   makensis -DDEPLOY=<folder> -DOUTFILE=<setup.exe> -DRELEASE=<n> -DICON=<zem19.ico> zem19.nsi
; /S installs and uninstalls silently; /D=<folder>, last on the line, installs elsewhere.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!define PRODUCT "ZEM 19"
!define PROGRAM "ZEM 19.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZEM 19"

Name "${PRODUCT}"
Caption "Установка ${PRODUCT}"
UninstallCaption "Удаление ${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "1.${RELEASE}.0.0"
VIAddVersionKey /LANG=1049 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=1049 "FileVersion" "1.${RELEASE}"
VIAddVersionKey /LANG=1049 "ProductVersion" "1.${RELEASE}"
VIAddVersionKey /LANG=1049 "LegalCopyright" "© 2026 управление учёта успеваемости университета"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

LoadLanguageFile "${NSISDIR}\Contrib\Language files\Russian.nlf"

Function .onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "ZEM 19"
  SetOutPath "$INSTDIR"
  File /r "${DEPLOY}\*.*"
  CreateDirectory "$INSTDIR\Data"
  ; BUILTIN\Users (S-1-5-32-545) may change the settings file and what else Data holds.
  nsExec::ExecToLog 'icacls "$INSTDIR\Data" /grant *S-1-5-32-545:(OI)(CI)M'
  Pop $0
  StrCmp $0 "0" +2
    DetailPrint "Права на папку Data не выданы (icacls: $0): дайте пользователям право изменять $INSTDIR\Data."
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "1.${RELEASE}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${PROGRAM}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Everything the installer put there, but Data: the settings file is the administrator's.
Section "Uninstall"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\*.exe"
  Delete "$INSTDIR\*.dll"
  ; What a self-update leaves beside the program: its batch file and download folder.
  Delete "$INSTDIR\ZEM 19.bat"
  RMDir /r "$INSTDIR\tempZEM"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  RMDir /r "$INSTDIR\tls"
  RMDir /r "$INSTDIR\imageformats"
  RMDir /r "$INSTDIR\translations"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; Removed only when Data is gone too, i.e. empty.
  RMDir "$INSTDIR\Data"
  RMDir "$INSTDIR"
SectionEnd
