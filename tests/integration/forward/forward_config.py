"""The "forward" section of a test's configuration: its rules and the
section around them, shared by the forward tests."""

import zvtest


def rule(host, port, user="", password="", domain="", peer_type="http"):
    """One enabled rule for every profile and protocol to the peer at
    host:port of the given type (http, socks4, socks5 or connect)."""
    return f"""<rule>
      <enabled>true</enabled><comment></comment><profiles></profiles>
      <host>{host}</host><user>{user}</user><password>{password}</password>
      <domain>{domain}</domain><port>{port}</port><icp_kind>none</icp_kind>
      <icp_port>3130</icp_port><peer_type>{peer_type}</peer_type>
      <protocols>http,ftp,connect</protocols>
    </rule>"""


def forward(rules, carp=False, sections=None):
    """The example configuration with the forward section holding rules, and
    any other sections replaced as zvtest.configuration does."""
    return zvtest.configuration({**(sections or {}), "forward": f"""<forward>
    <enabled>true</enabled><carp>{'true' if carp else 'false'}</carp>
    <carp_modulo>0</carp_modulo>
    {''.join(rules)}
  </forward>"""})
