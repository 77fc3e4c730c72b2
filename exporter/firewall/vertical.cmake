# The firewall vertical: start-up and worker threads, the rule-statistics
# pulls and the firewall commands of the common command socket. The filter
# table, flow analytics, thresholds and IPFIX queries are reached through
# the small interfaces of fw_parts.h, which the daemon fills.
set(fw_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(exporter-fw-vertical STATIC ${fw_dir}/fw_parts.cc ${fw_dir}/dfw_vertical.cc ${fw_dir}/fw_threads.cc
            ${fw_dir}/cli_args.cc ${fw_dir}/cli_reply.cc ${fw_dir}/cli_server.cc ${fw_dir}/cli_pace.cc
            ${fw_dir}/fw_wiring.cc ${fw_dir}/fw_ipfix_queries.cc ${fw_dir}/fw_threshold_parts.cc
            ${fw_dir}/fw_flow_parts.cc ${fw_dir}/fw_pace_views.cc)
target_link_libraries(exporter-fw-vertical PUBLIC exporter-node-bases exporter-core exporter-fw-kafka cli-runtime
                      liblumofw exporter-fw-filters exporter-fw-ipfix-config exporter-fw-thresholds
                      exporter-fw-upm-client exporter-fw-flowexport exporter-fw-flows)

# The commands over the real command socket, replies parsed back; the poll
# loop on a manual clock; the pulls against recording stores.
ozn_add_test(exporter_fw_vertical_tests SOURCES ${fw_dir}/tests/cli_server_test.cc ${fw_dir}/tests/fw_threads_test.cc
             ${fw_dir}/tests/dfw_vertical_test.cc ${fw_dir}/tests/cli_args_test.cc
             ${fw_dir}/tests/threshold_parts_test.cc
             LIBS exporter-fw-vertical exporter-aggsvc-stores)

ozn_add_fuzzer(exporter_fw_cli_args_fuzz SOURCES ${fw_dir}/fuzz/cli_args_fuzz.cc LIBS exporter-fw-vertical
               CORPUS ${fw_dir}/fuzz/corpus)

# The commands are registered by the daemon; the parts join as they land.
target_link_libraries(hoststat-agent PRIVATE exporter-fw-vertical)

# The vertical on its real peers: the firewall module in the host's
# stand-in, the filter table, the IPFIX configuration and a UDP collector.
ozn_add_test(exporter_fw_road_tests SOURCES ${fw_dir}/tests/firewall_road_test.cc ${fw_dir}/ipfix/tests/ipfix_test_support.cc
             LIBS exporter-fw-vertical exporter-aggsvc-stores lumo-pf-testsupport libhxkplat hxknet hxkdev libhxkuser
             hxktest ozn-testing)
add_dependencies(exporter_fw_road_tests ozn-lumo)
target_compile_definitions(exporter_fw_road_tests PRIVATE HOST_TOOLS_DIR="${OZN_ROOT}/platform/hxkhost/tools")

# The daemon with the firewall vertical, following a store-server the test
# starts.
if(TARGET store-server)
  ozn_add_test(exporter_fw_daemon_tests SOURCES ${fw_dir}/tests/daemon_test.cc
               ${OZN_ROOT}/store/service/tests/store_test_support.cc
               LIBS store-client store-server-services libvelkdb-schema-proto ozn-testing exporter-fw-ipfix-config)
  add_dependencies(exporter_fw_daemon_tests store-server hoststat-agent velkdb-schema-set)
  target_compile_definitions(exporter_fw_daemon_tests PRIVATE
                             OZN_STORE_SERVER="$<TARGET_FILE:store-server>"
                             OZN_VELKDB_SCHEMA_SET="${OZN_VELKDB_SCHEMA_SET}"
                             OZN_HOSTSTAT_AGENT="$<TARGET_FILE:hoststat-agent>")
endif()
