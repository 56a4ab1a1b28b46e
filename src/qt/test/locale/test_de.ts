<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>vorlane-ulmen</name>
    <message><source>Loading banlist…</source><translation>Sperrliste wird geladen…</translation></message>
    <message><source>Done loading</source><translation>Laden abgeschlossen</translation></message>
</context>
</TS>
