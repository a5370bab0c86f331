#include "rustdesk_update/update_recovery.h"
