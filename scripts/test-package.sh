#!/usr/bin/env bash
# Builds the Debian package and tries it as a school machine uses it: installs it with apt-get,
# starts the installed program from its menu command as an ordinary user created for the test
# (web engine sandbox on) and as root (sandbox off) in a virtual display, then removes the package
# and checks that the user's data stayed. Needs root: it installs a package and adds a user; it
# leaves neither behind, also when a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
package=quillby-lendra
app_id=be.ostrelle.quillby-lendra
user=lendra-test

if [ "$(id -u)" -ne 0 ]; then
  echo "Le test du paquet installe un paquet et crée un utilisateur : lancez-le en root." >&2
  exit 1
fi
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
  echo "$package est déjà installé sur cette machine : le test ne le remplace pas. Retirez-le d'abord (apt-get remove $package)." >&2
  exit 1
fi

deb=$(scripts/package.sh | tail -n 1)

work=$(mktemp -d /tmp/lendra-package-XXXXXX)
chmod 755 "$work"
xvfb_pid=
user_added=false
cleanup() {
  local status=$?
  set +e
  if $user_added; then
    # Whatever the test user still runs (a program left by a failed check) goes before the user.
    for pid in $(ps -o pid= -u "$user"); do kill -KILL "$pid" 2>/dev/null; done
    userdel --remove "$user" 2>/dev/null
  fi
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$package" >/dev/null
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

echo "== Paquet : $deb"
package_kb=$(($(stat -c %s "$deb") / 1024))
installed_kb=$(dpkg-deb -f "$deb" Installed-Size)
echo "taille du paquet : $package_kb Kio ; taille installée : $installed_kb Kio"

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
desktop=/usr/share/applications/$app_id.desktop
desktop-file-validate "$desktop"
menu_command=$(sed -n 's/^Exec=//p' "$desktop")
program=$(command -v "$menu_command")
for file in /usr/lib/quillby-lendra/quillby-lendra /usr/lib/quillby-lendra/lendra-camera \
  "/usr/share/metainfo/$app_id.metainfo.xml" "/usr/share/icons/hicolor/scalable/apps/$app_id.svg" \
  "/usr/share/icons/hicolor/48x48/apps/$app_id.png" /usr/share/man/man1/quillby-lendra.1.gz; do
  [ -e "$file" ] || { echo "absent du paquet installé : $file" >&2; exit 1; }
done

# An ordinary user with a home of their own, as on a teacher's machine.
userdel --remove "$user" 2>/dev/null || true
useradd --create-home --home-dir "$work/home" --shell /bin/sh --user-group "$user"
user_added=true
as_user() { runuser -u "$user" -- env -i HOME="$work/home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "$@"; }

echo "== --version et --help sans affichage"
version=$(dpkg-deb -f "$deb" Version)
answer=$(as_user timeout 20 "$program" --version)
[ "$answer" = "Quillby-Lendra $version" ] || { echo "--version a répondu : $answer" >&2; exit 1; }
as_user timeout 20 "$program" --help | grep -q '^Utilisation : quillby-lendra' || { echo "--help n'a pas répondu." >&2; exit 1; }

# The driver and a label photo where the test user can read them (the checkout may be in root's home).
driver=$work/driver
mkdir -p "$driver/tests/app/node_modules" "$driver/tests/package" "$work/labels"
cp tests/app/harness.mjs "$driver/tests/app/"
cp tests/package/installed.test.mjs "$driver/tests/package/"
cp -r tests/app/node_modules/playwright-core "$driver/tests/app/node_modules/"
/usr/bin/python3 tests/fixtures/make_labels.py "$work/labels" 2 >/dev/null
read -r label_photo label_serial < <(/usr/bin/python3 -c '
import json, sys
label = next(l for l in json.load(open(sys.argv[1] + "/labels.json"))["labels"] if l["barcode"])
print(sys.argv[1] + "/" + label["file"], label["serial"])' "$work/labels")
chmod -R a+rX "$driver" "$work/labels"

if [ -z "${DISPLAY:-}" ]; then
  display=:$((500 + RANDOM % 400))
  Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi
node=$(command -v node)
run_driver() { # user-or-root expect-sandbox home
  local runtime=$3/runtime
  local -a run=(env -i HOME="$3" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb
    XDG_RUNTIME_DIR="$runtime" LENDRA_PROGRAM="$program" EXPECT_SANDBOX="$2"
    LABEL_PHOTO="$label_photo" LABEL_SERIAL="$label_serial"
    "$node" --test --test-reporter=spec "$driver/tests/package/installed.test.mjs")
  if [ "$1" = root ]; then
    mkdir -m 700 -p "$runtime"
    "${run[@]}"
  else
    runuser -u "$user" -- mkdir -m 700 -p "$runtime"
    runuser -u "$user" -- "${run[@]}"
  fi
}

echo "== Programme installé, utilisateur ordinaire ($user), bac à sable actif"
# The engine's sandbox needs user namespaces for ordinary users; say so plainly when the kernel refuses them.
if ! runuser -u "$user" -- unshare --user --map-root-user true 2>/dev/null; then
  echo "Le noyau refuse les espaces de noms utilisateur à $user (kernel.unprivileged_userns_clone, user.max_user_namespaces" \
    "ou une règle AppArmor) : le bac à sable du moteur web ne peut pas démarrer pour un utilisateur ordinaire." >&2
  exit 1
fi
run_driver "$user" on "$work/home"

echo "== Programme installé, root, bac à sable coupé pour root seulement"
mkdir -m 700 "$work/root-home"
run_driver root off "$work/root-home"

echo "== Désinstallation : les données de l'utilisateur restent"
database=$work/home/.local/share/$app_id/lendra.sqlite3
before=$(sha256sum <"$database")
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$package" >/dev/null
[ ! -e /usr/lib/quillby-lendra ] && [ ! -e "$program" ] || { echo "la désinstallation a laissé le programme." >&2; exit 1; }
[ "$(sha256sum <"$database")" = "$before" ] || { echo "la désinstallation a touché $database." >&2; exit 1; }
[ "$(stat -c %U "$database")" = "$user" ] || { echo "$database n'appartient plus à $user." >&2; exit 1; }
echo "paquet retiré, $database intact"
