# Throwaway account for the SSH tests. Source this file, then call
# ssh_test_user_start (exports ORVALIS_TEST_SSH_USER and
# ORVALIS_TEST_SSH_PASSWORD) and ssh_test_user_stop (safe to call twice).
#
# The tests start their own sshd (tests/support/ssh_test_server.h) on free
# loopback ports; this account is the one they log in as. Its login shell is
# /bin/sh, and the sshd puts ~/bin first on its PATH, where stand-ins for
# `sudo`, `uptime` and `journalctl` make a device's commands observable
# without restarting anything:
#   sudo        reads one line from standard input and appends
#               "password-ok <args>" (or "password-wrong <args>") to
#               ~/sudo_calls.log, comparing the line with ~/.expected_password
#   uptime      prints ~/uptime.txt when it exists, else "up 3 hours, 4 minutes"
#   journalctl  prints ~/journal.txt when it exists, else two plain lines;
#               sleeps a minute first when ~/journal.hang exists
# Needs root (useradd, and the sshd that checks the password). Without root
# nothing is created and the SSH tests skip (or fail under
# ORVALIS_REQUIRE_SERVERS).

SSH_TEST_USER=""

ssh_test_user_start() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "ssh_test_user: not root, no SSH test account" >&2
    return 0
  fi
  mkdir -p /run/sshd
  chmod 755 /run/sshd
  SSH_TEST_USER="orvssh$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
  local password
  password="p$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')"
  useradd -m -s /bin/sh "$SSH_TEST_USER"
  echo "$SSH_TEST_USER:$password" | chpasswd
  local home
  home=$(getent passwd "$SSH_TEST_USER" | cut -d: -f6)
  mkdir -p "$home/bin"
  printf '%s\n' "$password" >"$home/.expected_password"
  chmod 600 "$home/.expected_password"

  cat >"$home/bin/sudo" <<'STANDIN'
#!/bin/sh
IFS= read -r given || given=""
if [ "$given" = "$(cat "$HOME/.expected_password")" ]; then
  outcome=password-ok
else
  outcome=password-wrong
fi
printf '%s %s\n' "$outcome" "$*" >>"$HOME/sudo_calls.log"
STANDIN
  cat >"$home/bin/uptime" <<'STANDIN'
#!/bin/sh
if [ -f "$HOME/uptime.txt" ]; then cat "$HOME/uptime.txt"; else echo "up 3 hours, 4 minutes"; fi
STANDIN
  cat >"$home/bin/journalctl" <<'STANDIN'
#!/bin/sh
if [ -f "$HOME/journal.hang" ]; then sleep 60; fi
if [ -f "$HOME/journal.txt" ]; then
  cat "$HOME/journal.txt"
else
  echo "dic 21 09:00:01 tv systemd[1]: Started Session 1."
  echo "dic 21 09:00:02 tv chromium[812]: display page loaded"
fi
STANDIN
  chmod 755 "$home/bin/sudo" "$home/bin/uptime" "$home/bin/journalctl"
  chown -R "$SSH_TEST_USER:$SSH_TEST_USER" "$home"
  export ORVALIS_TEST_SSH_USER="$SSH_TEST_USER"
  export ORVALIS_TEST_SSH_PASSWORD="$password"
  echo "test SSH account $SSH_TEST_USER"
}

ssh_test_user_stop() {
  if [[ -n "$SSH_TEST_USER" ]]; then
    # -f: a session a test left behind does not keep the account.
    userdel -r -f "$SSH_TEST_USER" 2>/dev/null || true
  fi
  SSH_TEST_USER=""
}
