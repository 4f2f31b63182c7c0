; The per-user installer of Tolvane: no administrator rights, the program in
; the user's LocalAppData\Programs\Tolvane, a Start-menu shortcut, and an
; uninstaller listed in Apps & features that removes the program and leaves
; the writer's data (the vendor data folder in LocalAppData) as it is.
;
; makensis -DVERSION=2.14 -DPROGRAM=kestrix-tolvane.exe -DICON=tolvane.ico
;          -DSOURCE=<source folder> -DOUTFILE=tolvane-2.14-setup.exe installer.nsi
Unicode true
; A 64-bit installer for a 64-bit program, which needs no 32-bit Windows layer.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define PRODUCT "Tolvane"
!define VENDOR "Corvalis Technologies"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tolvane"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\Tolvane"
ShowInstDetails nevershow

VIProductVersion "${VERSION}.0.0"
VIFileVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${VENDOR}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Tolvane"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "/oname=kestrix-tolvane.exe" "${PROGRAM}"
  File "${SOURCE}\package.json"
  SetOutPath "$INSTDIR\UI_compiled"
  File /r "${SOURCE}\UI_compiled\*"
  SetOutPath "$INSTDIR\shell"
  File "${SOURCE}\shell\main.js"
  File "${SOURCE}\shell\port_file.js"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\kestrix-tolvane.exe" "" "$INSTDIR\kestrix-tolvane.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${VENDOR}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kestrix-tolvane.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Only what the installer put there: a folder the user chose may hold more,
; and the writer's data lives elsewhere (LocalAppData\${VENDOR}).
Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\kestrix-tolvane.exe"
  Delete "$INSTDIR\package.json"
  RMDir /r "$INSTDIR\UI_compiled"
  Delete "$INSTDIR\shell\main.js"
  Delete "$INSTDIR\shell\port_file.js"
  RMDir "$INSTDIR\shell"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
