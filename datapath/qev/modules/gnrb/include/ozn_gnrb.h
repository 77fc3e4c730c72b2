/* The router's character device "ozn_gnr" as user space sees it: its
 * names and the sizes every command shares. The 24-byte argument record is
 * the one the overlay's device takes too. */
#ifndef OZN_GNRB_H
#define OZN_GNRB_H

#define GNR_DEVICE_NAME "ozn_gnr"
#define GNR_DEVICE_UPGRADE_NAME "ozn_gnr_ugrade"

#define GNR_NAME_LEN 64u
/* Only this much of a request is read; a longer one is cut. */
#define GNR_REQUEST_LEN 616u
/* An error text fits 87 characters and its NUL. */
#define GNR_ERROR_TEXT_LEN 88u
/* The largest response a command produces: 30,000 IPv6 route records of
 * 776 bytes. A larger response buffer is refused. */
#define GNR_RESPONSE_MAX (30000u * 776u)

#endif
