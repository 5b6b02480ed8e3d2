"""The cache section the cache tests run with: memory on, one refresh rule
that keeps a copy fresh for a day, and the stores given."""


def store_item(directory, md5_check=True):
    """A disk store of 1G in directory."""
    return f"""
    <store>
      <enabled>true</enabled>
      <comment></comment>
      <profiles></profiles>
      <directory>{directory}</directory>
      <size>1G</size>
      <clean_margin>0</clean_margin>
      <md5_check>{"true" if md5_check else "false"}</md5_check>
    </store>"""


def cache_section(prefetch_window=60, store_selection=2, stores=""):
    return f"""<cache>
    <enabled>true</enabled>
    <serve_nocache>false</serve_nocache>
    <memory_size>64M</memory_size>
    <memory_free_extra>8M</memory_free_extra>
    <min_object_size>0</min_object_size>
    <max_object_size>32M</max_object_size>
    <prefetch_window>{prefetch_window}</prefetch_window>
    <icp_port>0</icp_port>
    <icp_timeout>500</icp_timeout>
    <store_selection>{store_selection}</store_selection>
    <journal_lines>0</journal_lines>
    <clean_interval>30</clean_interval>{stores}
    <refresh>
      <enabled>true</enabled>
      <comment></comment>
      <profiles></profiles>
      <cacheable>true</cacheable>
      <min_age>0</min_age>
      <max_age>86400</max_age>
      <validate_age>86400</validate_age>
      <lm_factor>10</lm_factor>
    </refresh>
  </cache>"""
