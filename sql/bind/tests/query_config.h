// The configuration of the two parts databases the fixture generator writes
// (storage/tests/fixtures/gen/query_tables.py): the type-7 catalogue "q7"
// with its tablespaces and the old catalogue "qold". Shared by the query
// tests and the executing SQL fuzz target, each of which writes it as the
// root's vconf.xml.
#pragma once

namespace vorn::test {

inline constexpr const char* kQueryConfig = R"(<?xml version="1.0"?>
<vconf>
  <services>
    <service>
      <name>q7</name>
      <catalogue>/db7q/catalog.vdb</catalogue>
      <permissions>/db7q/perms.vdb</permissions>
      <dbauser>dba</dbauser>
      <default>main</default>
      <tablespaces>
        <tablespace><name>main</name><location>/db7q/flat</location><type>flat</type></tablespace>
        <tablespace><name>branches</name><location>/db7q/tree</location><type>TREE</type></tablespace>
      </tablespaces>
    </service>
    <service><name>qold</name><catalog>/vornq/catalog.vdb</catalog><permissions>/vornq/perms.vdb</permissions></service>
  </services>
</vconf>
)";

}  // namespace vorn::test
