# Sourced by the scripts that take a telnet login through a connection
# service (scripts/main.sh, tools/tests/install_test.sh): a test account of
# its own, through pam_wrapper (pam_matrix checks the password) and
# nss_wrapper (the account database), so that the machine's PAM
# configuration and accounts are not touched.
#
#   wrapped_login_make <folder> <build tree>
#
# makes <folder>/{passwd,group,passdb,pam.d/connhost,home/demo} for the
# account demo (password demo-password; as root uid 4242, otherwise the
# caller's own account) and sets wrapped_env (the variables a service must
# get, for `env`) and wrapped_preload (the libraries for LD_PRELOAD: the
# build's vorn_pam_serial.so ahead of pam_wrapper, so that one process at a
# time sets the wrapper up, then nss_wrapper).
wrapped_login_make() {
  local accounts=$1 build=$2 uid gid stage
  local matrix=/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so
  mkdir -p "$accounts/pam.d" "$accounts/home/demo"
  chmod 755 "$accounts" "$accounts/home" "$accounts/home/demo"
  if [ "$(id -u)" -eq 0 ]; then uid=4242; gid=4242; else uid=$(id -u); gid=$(id -g); fi
  echo "demo:x:$uid:$gid:Demo user:$accounts/home/demo:/bin/sh" > "$accounts/passwd"
  echo "demo:x:$gid:" > "$accounts/group"
  echo "demo:demo-password:connhost" > "$accounts/passdb"
  for stage in auth account password session; do
    echo "$stage required $matrix passdb=$accounts/passdb"
  done > "$accounts/pam.d/connhost"
  # (The wrappers bind their libraries deeply unless told not to, which a
  # build with the sanitizers does not survive.)
  wrapped_env="PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR=$accounts/pam.d"
  wrapped_env="$wrapped_env NSS_WRAPPER_PASSWD=$accounts/passwd NSS_WRAPPER_GROUP=$accounts/group"
  wrapped_env="$wrapped_env PAM_WRAPPER_DISABLE_DEEPBIND=1 NSS_WRAPPER_DISABLE_DEEPBIND=1 UID_WRAPPER_DISABLE_DEEPBIND=1"
  wrapped_preload="$build/tools/connhost/vorn_pam_serial.so /usr/lib/x86_64-linux-gnu/libpam_wrapper.so"
  wrapped_preload="$wrapped_preload /usr/lib/x86_64-linux-gnu/libnss_wrapper.so"
}

# The variables of wrapped_env, and LD_PRELOAD, that a started service is to
# get from its starter (VORN_SERVICE_PASSENV).
wrapped_passenv="LD_PRELOAD PAM_WRAPPER PAM_WRAPPER_SERVICE_DIR NSS_WRAPPER_PASSWD NSS_WRAPPER_GROUP"
wrapped_passenv="$wrapped_passenv PAM_WRAPPER_DISABLE_DEEPBIND NSS_WRAPPER_DISABLE_DEEPBIND UID_WRAPPER_DISABLE_DEEPBIND"
