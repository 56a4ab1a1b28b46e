<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>QObject</name>
    <message>
        <location filename="../guiinit.cpp" line="85"/>
        <source>Do you want to reset settings to default values, or to abort without making changes?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="47"/>
        <location filename="../guiutil_format.cpp" line="63"/>
        <location filename="../guiutil_format.cpp" line="88"/>
        <source>%1 s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="48"/>
        <location filename="../guiutil_format.cpp" line="62"/>
        <source>%1 m</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="49"/>
        <location filename="../guiutil_format.cpp" line="61"/>
        <source>%1 h</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="50"/>
        <location filename="../guiutil_format.cpp" line="60"/>
        <source>%1 d</source>
        <translation type="unfinished"></translation>
    </message>
    <message numerus="yes">
        <location filename="../guiutil_format.cpp" line="70"/>
        <location filename="../test/guiutil_format_tests.cpp" line="41"/>
        <source>%n second(s)</source>
        <translation type="unfinished">
            <numerusform></numerusform>
            <numerusform></numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../guiutil_format.cpp" line="71"/>
        <location filename="../test/guiutil_format_tests.cpp" line="42"/>
        <source>%n minute(s)</source>
        <translation type="unfinished">
            <numerusform></numerusform>
            <numerusform></numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../guiutil_format.cpp" line="72"/>
        <location filename="../test/guiutil_format_tests.cpp" line="43"/>
        <location filename="../test/guiutil_format_tests.cpp" line="44"/>
        <source>%n hour(s)</source>
        <translation type="unfinished">
            <numerusform></numerusform>
            <numerusform></numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../guiutil_format.cpp" line="73"/>
        <location filename="../test/guiutil_format_tests.cpp" line="45"/>
        <source>%n day(s)</source>
        <translation type="unfinished">
            <numerusform></numerusform>
            <numerusform></numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../guiutil_format.cpp" line="74"/>
        <location filename="../guiutil_format.cpp" line="76"/>
        <location filename="../test/guiutil_format_tests.cpp" line="47"/>
        <location filename="../test/guiutil_format_tests.cpp" line="49"/>
        <source>%n week(s)</source>
        <translation type="unfinished">
            <numerusform></numerusform>
            <numerusform></numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <location filename="../guiutil_format.cpp" line="75"/>
        <location filename="../test/guiutil_format_tests.cpp" line="47"/>
        <location filename="../test/guiutil_format_tests.cpp" line="49"/>
        <source>%n year(s)</source>
        <translation type="unfinished">
            <numerusform></numerusform>
            <numerusform></numerusform>
        </translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="77"/>
        <location filename="../test/guiutil_format_tests.cpp" line="47"/>
        <location filename="../test/guiutil_format_tests.cpp" line="49"/>
        <source>%1 and %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="82"/>
        <source>N/A</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="83"/>
        <source>%1 ms</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="93"/>
        <source>%1 B</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="94"/>
        <source>%1 kB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="95"/>
        <source>%1 MB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="96"/>
        <source>%1 GB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="108"/>
        <location filename="../guiutil_format.cpp" line="109"/>
        <location filename="../guiutil_format.cpp" line="110"/>
        <source>%1 B/s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="113"/>
        <source>%1 kB/s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="114"/>
        <location filename="../guiutil_format.cpp" line="115"/>
        <source>%1 MB/s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="117"/>
        <source>%1 GB/s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="123"/>
        <source>Unroutable</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="124"/>
        <source>IPv4</source>
        <comment>network name</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="125"/>
        <source>IPv6</source>
        <comment>network name</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="126"/>
        <source>Onion</source>
        <comment>network name</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="127"/>
        <source>I2P</source>
        <comment>network name</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="128"/>
        <source>CJDNS</source>
        <comment>network name</comment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="140"/>
        <source>Inbound</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="141"/>
        <source>Full Relay</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="142"/>
        <source>Manual</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="143"/>
        <source>Feeler</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="144"/>
        <source>Block Relay</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="145"/>
        <source>Address Fetch</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="148"/>
        <source>Outbound</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="155"/>
        <source>None</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_format.cpp" line="189"/>
        <source>default wallet</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../guiutil_widgets.cpp" line="200"/>
        <source>Ctrl+W</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlaneunits.cpp" line="198"/>
        <source>Amount</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>vorlane-ulmen</name>
    <message>
        <location filename="../vorlanestrings.cpp" line="7"/>
        <source>Failed to rename invalid peers.dat file. Please move or delete it and try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="8"/>
        <source>Invalid or corrupt peers.dat (%s). If you believe this is a bug, please report it to %s. As a workaround, you can move the file (%s) out of the way (rename, move, or delete) to have a new one created on the next start.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="9"/>
        <source>Loading banlist…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="10"/>
        <source>Specified data directory &quot;%s&quot; does not exist.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="11"/>
        <source>Error reading configuration file: %s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="12"/>
        <source>Settings file could not be read</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="13"/>
        <source>Settings file could not be written</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="14"/>
        <source>%s is set very high!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="15"/>
        <source>Cannot resolve -%s address: &apos;%s&apos;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="16"/>
        <source>Invalid port specified in %s: &apos;%s&apos;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="17"/>
        <source>Invalid amount for -%s=&lt;amount&gt;: &apos;%s&apos;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="18"/>
        <source>Option -rpcbind was ignored because -rpcallowip was not specified, refusing to allow everyone to connect
</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="19"/>
        <source>Index &quot;%s&quot; cannot be started: %s.
Restart with -reindex to rebuild it, or %s to disable it.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="20"/>
        <source>remove &quot;%s&quot; from -blockfilterindex</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="21"/>
        <source>set -coinstatsindex=0</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="22"/>
        <source>Index &quot;%s&quot; needs block data that has been pruned.
Restart with -reindex to rebuild (re-downloading the entire blockchain), or %s to disable.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="23"/>
        <source>set -txindex=0</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="24"/>
        <source>Cannot write to directory &apos;%s&apos;; check permissions.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="25"/>
        <source>Initialization sanity check failed. %s is shutting down.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="26"/>
        <source>Elliptic curve cryptography sanity check failure. %s is shutting down.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="27"/>
        <source>Cannot obtain a lock on directory %s. %s is probably already running.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="28"/>
        <source>Unsupported global logging level %s=%s. Valid values: %s.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="29"/>
        <source>Unsupported category-specific logging level %1$s=%2$s. Expected %1$s=&lt;category&gt;:&lt;loglevel&gt;. Valid categories: %3$s. Valid loglevels: %4$s.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="30"/>
        <source>Unsupported logging category %s=%s.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="31"/>
        <source>The specified config file %s does not exist</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="32"/>
        <source>The specified R/W config file %s does not exist</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="33"/>
        <source>Unknown network specified in -onlynet: &apos;%s&apos;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="34"/>
        <source>Outbound connections restricted to CJDNS (-onlynet=cjdns) but -cjdnsreachable is not provided</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="35"/>
        <source>Could not find asmap file %s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="36"/>
        <source>Could not parse asmap file %s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="37"/>
        <source>User Agent comment (%s) contains unsafe characters.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="38"/>
        <source>Specified %s option is not in BIP 14 format. User-agent strings should look like &apos;%s&apos;.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="39"/>
        <source>Both uaspoof and uacomment(s) are specified, but uacomment(s) are ignored when uaspoof is in use.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="40"/>
        <source>Total length of network version string (%i) exceeds maximum length (%i). Reduce the number or size of uacomments.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="41"/>
        <source>Incompatible options: -dnsseed=1 was explicitly specified, but -onlynet forbids connections to IPv4/IPv6</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="42"/>
        <source>Invalid -proxy address or hostname, ends with &apos;=&apos;: &apos;%s&apos;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="43"/>
        <source>Invalid -proxy address or hostname: &apos;%s&apos;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="44"/>
        <source>Unrecognized network in -proxy=&apos;%s&apos;: &apos;%s&apos;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="45"/>
        <source>Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network is explicitly forbidden: -onion=0</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="46"/>
        <source>Invalid -onion address or hostname: &apos;%s&apos;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="47"/>
        <source>Outbound connections restricted to Tor (-onlynet=onion) but the proxy for reaching the Tor network is not provided: none of -proxy, -onion or -listenonion is given</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="48"/>
        <source>%s request to listen on port %u. This port is considered &quot;bad&quot; and thus it is unlikely that any peer will connect to it. See doc/p2p-bad-ports.md for details and a full list.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="49"/>
        <source>You are using a common listening port (%s) for both Tor and %s connections. All connections to this port%s will be assumed to be Tor connections, and will be denied any whitelist permissions. If this is not your intent, setup a separate -bind=&lt;addr&gt;[:&lt;port&gt;]=onion configuration, or set -listenonion=0.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="50"/>
        <source>More than one onion bind address is provided. Using %s for the automatically created Tor onion service.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="51"/>
        <source>Cannot grant blockfilters permission without -blockfilterindex.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="52"/>
        <source>Invalid -i2psam address or hostname: &apos;%s&apos;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="53"/>
        <source>Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="54"/>
        <source>Error loading databases</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="55"/>
        <source>Error opening block database</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="56"/>
        <source>Error reading from database, shutting down.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="57"/>
        <source>Loading block index…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="58"/>
        <source>Verifying blocks…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="59"/>
        <source>Do you want to rebuild the databases now?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="60"/>
        <source>Failed to start indexes, shutting down..</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="61"/>
        <source>This software expires soon, and may fall out of consensus. Before %s, you must choose to upgrade or override this expiration.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="62"/>
        <source>This software is expired, and may be out of consensus. You must choose to upgrade or override this expiration.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="63"/>
        <source>Error: Disk space is low for %s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="64"/>
        <source>Disk space for %s may not accommodate the block files. Approximately %u GB of data will be stored in this directory.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="65"/>
        <source>Unknown rule specified in -%s: %s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="66"/>
        <source>Unable to parse -maxuploadtarget: &apos;%s&apos;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="67"/>
        <source>Unable to create the PID file &apos;%s&apos;: %s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="68"/>
        <source>Unable to start HTTP server. See debug log for details.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="69"/>
        <source>Loading P2P addresses…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="70"/>
        <source>Pruning blockstore…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="71"/>
        <source>Done loading</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="72"/>
        <source>Failed to listen on any port. Use -listen=0 if you want this.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="73"/>
        <source>Starting network threads…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="74"/>
        <source>Cannot provide specific connections and have addrman find outgoing connections at the same time.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="75"/>
        <source>Unable to bind to %s on this computer. %s is probably already running.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="76"/>
        <source>Unable to bind to %s on this computer (bind returned error %s)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="77"/>
        <source>Listening for incoming connections failed (listen returned error %s)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="78"/>
        <source>Do you want to use the standard network port for %s (port %s) instead?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="79"/>
        <source>Listen on port %s failed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="80"/>
        <source>whitebind may only be used for incoming connections (&quot;out&quot; was passed)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="81"/>
        <source>Invalid P2P permission: &apos;%s&apos;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="82"/>
        <source>Only direction was set, no permissions: &apos;%s&apos;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="83"/>
        <source>Need to specify a port with -whitebind: &apos;%s&apos;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="84"/>
        <source>Invalid netmask specified in -whitelist: &apos;%s&apos;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="85"/>
        <source>%s cannot be configured with a negative value.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="86"/>
        <source>%s configured below the minimum of %d MiB.  Please use a higher number.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="87"/>
        <source>Flushing undo file to disk failed. This is likely the result of an I/O error.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="88"/>
        <source>Flushing block file to disk failed. This is likely the result of an I/O error.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="89"/>
        <source>Disk space is too low!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="90"/>
        <source>Block is too large to store on this platform.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="91"/>
        <source>Failed to write block.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="92"/>
        <source>Failed to close file when writing block.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="93"/>
        <source>Failed to write undo data.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="94"/>
        <source>Failed to close block undo file.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="95"/>
        <source>Assumeutxo data not found for the given blockhash &apos;%s&apos;.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="96"/>
        <source>A %s MiB dbcache may be too large for a system with only %s MiB of memory.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="97"/>
        <source>Witness data for blocks after height %d requires validation. Please restart with -reindex.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="98"/>
        <source>Failed to connect best block (%s).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="99"/>
        <source>Config setting for %s only applied on %s network when in [%s] section.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="100"/>
        <source>Section [%s] is not recognized.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="101"/>
        <source>Specified blocks directory &quot;%s&quot; does not exist.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="102"/>
        <source>Unknown -blockfilterindex value %s.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="103"/>
        <source>Cannot set -peerblockfilters without -blockfilterindex.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="104"/>
        <source>Prune mode is incompatible with -txindex.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="105"/>
        <source>Prune mode is incompatible with -reindex-chainstate. Use full -reindex instead.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="106"/>
        <source>Cannot set -forcednsseed to true when setting -dnsseed to false.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="107"/>
        <source>Cannot set -v2onlyclearnet=1 with listen=1. See -help for details on -v2onlyclearnet.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="108"/>
        <source>Not enough file descriptors available. %d available, %d required.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="109"/>
        <source>Reducing -maxconnections from %d to %d, because of system limitations.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="110"/>
        <source>Specified -blockmaxweight (%llu) exceeds consensus maximum block weight</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="111"/>
        <source>Specified -blockmaxsize (%llu) exceeds consensus maximum block size</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="112"/>
        <source>Specified -blockreservedweight (%d) exceeds the flex cap ceiling</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="113"/>
        <source>Specified -blockreservedweight (%d) is lower than minimum safety value of (%d)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="114"/>
        <source>Specified -blockreservedweight (%d) exceeds the flex cap floor (%d); block templates contain no transactions while the live cap is at that floor</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="115"/>
        <source>Unrecognised option &quot;%s&quot; provided in -test=&lt;option&gt;.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="116"/>
        <source>A fatal internal error occurred, see %s for details: %s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="117"/>
        <source>-%s=%d is out of range</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="118"/>
        <source>&quot;%s&quot;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="119"/>
        <source>target can only be at most %s blocks</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="120"/>
        <source>Invalid mode for dustdynamic: %s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="121"/>
        <source>Reducing -maxstaleoutbound from %d to %d, the maximum supported value.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="122"/>
        <source>Your computer&apos;s date and time appear to be more than %d minutes out of sync with the network, this may lead to consensus failure. After you&apos;ve confirmed your computer&apos;s clock, this message should no longer appear when you restart your node. Without a restart, it should stop showing automatically after you&apos;ve connected to a sufficient number of new outbound peers, which may take some time. You can inspect the `timeoffset` field of the `getpeerinfo` and `getnetworkinfo` RPC methods to get more info.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="123"/>
        <source>Input not found or already spent</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="124"/>
        <source>Input already carries signature data that cannot be read back without the previous output of every input</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="125"/>
        <source>Missing amount</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="126"/>
        <source>Failed to reopen the coins database.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="127"/>
        <source>-maxmempool must be at least %d MB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="128"/>
        <source>Upstream copyright notices</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="129"/>
        <source>Replaying blocks…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="130"/>
        <source>Failed to invalidate the classic-header block %s at height %d: %s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="131"/>
        <source>Failed to activate the best chain after removing classic-header blocks: %s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="132"/>
        <source>Failed to write the chain state after removing classic-header blocks: %s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="133"/>
        <source>The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually consolidating your wallet&apos;s UTXOs</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="134"/>
        <source>SQLiteDatabase: Unexpected application id. Expected %u, got %u</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="135"/>
        <source>SQLiteDatabase: Unknown sqlite wallet schema version %d. Only version %d is supported</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="136"/>
        <source>SQLiteDatabase: Failed to prepare statement to verify database: %s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="137"/>
        <source>SQLiteDatabase: Failed to execute statement to verify database: %s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="138"/>
        <source>SQLiteDatabase: Failed to read database verification error: %s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../vorlanestrings.cpp" line="139"/>
        <source>Failed to verify database</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
