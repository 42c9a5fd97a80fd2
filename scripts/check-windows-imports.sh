#!/usr/bin/env bash
# Checks that a Windows program imports only the system DLLs that Windows
# always takes from its own folder, whatever lies beside the program: any
# other name in the import table is looked for in the program's folder first
# (a Downloads folder, say), before the program's own code runs. Other system
# DLLs are loaded at run time from the system folder alone
# (src/platform/windows/system_library.h).
#
#   bash scripts/check-windows-imports.sh PROGRAM.exe
#
# The allowed ones: ntdll, which Windows maps into every process before any
# DLL is looked for, and the known DLLs of Windows 10 and 11 (the KnownDLLs
# list of the session manager), which are always the system's own.
set -euo pipefail

allowed=(kernel32 ntdll msvcrt advapi32 user32 ws2_32)

program=${1:?usage: check-windows-imports.sh PROGRAM.exe}
objdump=$(command -v x86_64-w64-mingw32-objdump || command -v objdump)
mapfile -t imported < <("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sed 's/\.dll$//' | sort -u)
((${#imported[@]})) || { echo "$program: no import table read"; exit 1; }

status=0
for dll in "${imported[@]}"; do
  if [[ " ${allowed[*]} " != *" $dll "* ]]; then
    echo "$program imports $dll.dll, which Windows may take from beside the program"
    status=1
  fi
done
echo "$(basename "$program") imports: ${imported[*]}"
exit $status
