#!/usr/bin/env bash
# Signs a Windows program (velkaro.exe) with an Authenticode signature, SHA-256,
# through osslsigncode. Run with --help for the options.
#
# The certificate and its key come from files named on the command line and never
# from the repository; their password from a file or a file descriptor named with
# --password-file, never from the environment or the command line, so that it shows
# in no process list, no shell history and no other process's environment.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: scripts/sign.sh (--pkcs12 FILE | --cert FILE --key FILE) [options] IN.exe [OUT.exe]

Signs IN.exe with SHA-256 and writes the signed program to OUT.exe (by default IN.exe
is replaced).

  --pkcs12 FILE      certificate, its chain and key in one PKCS#12 (.p12/.pfx) file
  --cert FILE        certificate (and chain) as PEM, with --key
  --key FILE         private key as PEM, with --cert
  --name NAME        program name carried in the signature (default: Velkaro)
  --password-file FILE
                     the password of the PKCS#12 file or of an encrypted key: the
                     file's first line, or what comes through a descriptor such as
                     /dev/fd/3 (leave it out for a key without a password)
  --url URL          web address carried in the signature (default: none)
  --timestamp URL    RFC 3161 time-stamp server. A signature with a time stamp stays
                     valid after the certificate expires; one without stops verifying
                     then. One of --timestamp and --without-timestamp is required.
  --without-timestamp
                     sign without a time stamp: the signature stops verifying when
                     the certificate expires (for test builds, or a site's own CA)
  -h, --help         this text
EOF
}

die() {
    echo "sign.sh: $*" >&2
    exit 2
}

pkcs12="" cert="" key="" name="Velkaro" url="" timestamp="" password_file=""
without_timestamp=0
positional=()
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help) usage; exit 0 ;;
        --pkcs12) pkcs12="${2:?--pkcs12 needs a file}"; shift ;;
        --cert) cert="${2:?--cert needs a file}"; shift ;;
        --key) key="${2:?--key needs a file}"; shift ;;
        --password-file) password_file="${2:?--password-file needs a file}"; shift ;;
        --name) name="${2:?--name needs a text}"; shift ;;
        --url) url="${2:?--url needs an address}"; shift ;;
        --timestamp) timestamp="${2:?--timestamp needs an address}"; shift ;;
        --without-timestamp) without_timestamp=1 ;;
        -*) die "unknown option $1 (see --help)" ;;
        *) positional+=("$1") ;;
    esac
    shift
done

[ ${#positional[@]} -ge 1 ] && [ ${#positional[@]} -le 2 ] || { usage >&2; exit 2; }
in="${positional[0]}"
out="${positional[1]:-$in}"
[ -f "$in" ] || die "no such file: $in"
command -v osslsigncode >/dev/null || die "osslsigncode is missing; run scripts/install-test-deps.sh"

args=(sign -h sha256 -n "$name")
if [ -n "$pkcs12" ]; then
    [ -z "$cert$key" ] || die "give either --pkcs12 or --cert and --key, not both"
    [ -f "$pkcs12" ] || die "no such file: $pkcs12"
    args+=(-pkcs12 "$pkcs12")
elif [ -n "$cert" ] && [ -n "$key" ]; then
    [ -f "$cert" ] || die "no such file: $cert"
    [ -f "$key" ] || die "no such file: $key"
    args+=(-certs "$cert" -key "$key")
else
    die "name the certificate: --pkcs12 FILE, or --cert FILE and --key FILE"
fi
[ -z "$url" ] || args+=(-i "$url")
# A signature without a time stamp is valid only while its certificate is: once that
# expires, Windows no longer verifies the program, and a set-up that checks the
# signature refuses it. Only a plain word leaves the stamp out.
if [ -n "$timestamp" ]; then
    [ "$without_timestamp" -eq 0 ] || die "give either --timestamp URL or --without-timestamp"
    args+=(-ts "$timestamp")
elif [ "$without_timestamp" -eq 0 ]; then
    die "no time stamp: give --timestamp URL (an RFC 3161 server), or --without-timestamp" \
        "for a signature that stops verifying when the certificate expires"
fi

# osslsigncode cannot write over its input: sign into a private folder beside the
# target (mode 700, a name nobody else can take) and move the result into place only
# once signing has worked.
work="$(mktemp -d "$(dirname "$out")/.sign.XXXXXX")"
trap 'rm -rf "$work"' EXIT
signed="$work/signed.exe"
if [ -n "$password_file" ]; then
    # Read here, into a variable no other process gets, and handed to osslsigncode
    # through a pipe that the shell's own printf fills: no argument, no environment.
    IFS= read -r -d '' password <"$password_file" || true
    password="${password%%$'\n'*}"
    password="${password%$'\r'}"
    osslsigncode "${args[@]}" -readpass <(printf '%s' "$password") -in "$in" -out "$signed" \
        >/dev/null
    password=""
else
    osslsigncode "${args[@]}" -in "$in" -out "$signed" >/dev/null
fi
chmod 755 "$signed"
mv -f "$signed" "$out"
echo "signed $out"
