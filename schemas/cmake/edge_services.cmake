# Configuration and state of the edge services: load balancer, web
# application firewall, DHCP, metadata proxy and DNS forwarder.

ozn_proto_library(edge-services-config-msgs
  PROTOS talvor/ozn/edge_services/edge_services_config.proto
  DEPS core-msgs)
