# Monitoring configuration, SNMP receivers, node lists, event reports and
# the monitoring services.

ozn_proto_library(monitoring-msgs
  PROTOS talvor/ozn/monitoring/monitoring_alarm_config.proto
         talvor/ozn/monitoring/monitoring_alarm_context.proto
         talvor/ozn/monitoring/monitoring_event_config.proto
         talvor/ozn/monitoring/monitoring_event_readonly_config.proto
         talvor/ozn/monitoring/monitoring_receiver_config.proto
         talvor/ozn/monitoring/node_list.proto
         talvor/ozn/monitoring/monitoring_event_report.proto
  DEPS core-msgs libmanaged-resources-proto libtessel-options-proto)

ozn_proto_library(libmonitoring-service-proto
  PROTOS talvor/ozn/monitoring/monitoring_client_library_service.proto
         talvor/ozn/monitoring/monitoring_collector_service.proto
         talvor/ozn/monitoring/monitoring_provider_service.proto
  DEPS core-msgs monitoring-msgs librpc-proto)
