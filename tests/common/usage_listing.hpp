// The option listing trvx-notify prints after its "Usage of NAME:" line, as
// the engine's operators read it: written out here once for the unit and the
// end-to-end tests.
#pragma once

#include <string>

namespace trvx::testusage {

inline const std::string kUsageListingEntries =
    "  -ackauthor string\n"
    "    \tAcknowledgement author => $NOTIFICATIONAUTHOR$\n"
    "  -ackcomment string\n"
    "    \tAcknowledgement comment => $NOTIFICATIONCOMMENT$\n"
    "  -hostuuid string\n"
    "    \tHost uuid you want to send a notification => $HOSTNAME$\n"
    "  -notificationtype string\n"
    "    \tNotification type of monitoring engine => $NOTIFICATIONTYPE$\n"
    "  -output string\n"
    "    \tHost/service output => $HOSTOUTPUT$/$SERVICEOUTPUT$\n"
    "  -serviceuuid string\n"
    "    \tService uuid you want to send a notification => $SERVICEDESC$\n"
    "  -state int\n"
    "    \tCurrent host/service state => $HOSTSTATEID$/$SERVICESTATEID$\n"
    "  -t string\n"
    "    \tShort for --type\n"
    "  -type string\n"
    "    \tType of the notification: host or service\n"
    "  -user-id int\n"
    "    \tTarvoxa User Id\n";

}  // namespace trvx::testusage
