#!/bin/sh
# Installs the desktop entry, icons and AppStream data of this folder for the current user, pointing the
# entry at this folder's program. Run it again after moving the folder.
set -eu
folder=$(cd "$(dirname "$0")" && pwd)
data=${XDG_DATA_HOME:-$HOME/.local/share}
case "$folder" in
  *[\\\"\`\$\|\&%]*) echo "install-desktop-entry: move the folder to a path without \\ \" \` \$ | & or %" >&2; exit 1 ;;
esac
for file in "$folder"/share/applications/*.desktop; do
  mkdir -p "$data/applications"
  sed "s|@KESTRIN_FOLDER@/kestrin|\"$folder/kestrin\"|" "$file" > "$data/applications/$(basename "$file")"
done
mkdir -p "$data/icons" "$data/metainfo"
cp -R "$folder/share/icons/hicolor" "$data/icons/"
cp "$folder"/share/metainfo/*.xml "$data/metainfo/"
command -v update-desktop-database >/dev/null && update-desktop-database "$data/applications" || true
command -v gtk-update-icon-cache >/dev/null && gtk-update-icon-cache -q -t "$data/icons/hicolor" || true
