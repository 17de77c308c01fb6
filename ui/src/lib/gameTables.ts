// Built-in name tables and dungeon par times, used until the service's game data has loaded.

export const DUNGEONS_EN: Record<number, string> = {
  643: 'Throne of the Tides', 657: 'The Vortex Pinnacle', 658: 'Pit of Saron', 670: 'Grim Batol',
  725: 'The Stonecore', 959: 'Shado-Pan Monastery', 960: 'Temple of the Jade Serpent',
  961: 'Stormstout Brewery', 962: 'Gate of the Setting Sun', 994: "Mogu'shan Palace", 1001: 'Scarlet Halls',
  1004: 'Scarlet Monastery', 1007: 'Scholomance', 1011: 'Siege of Niuzao Temple', 1175: 'Bloodmaul Slag Mines',
  1176: 'Shadowmoon Burial Grounds', 1182: 'Auchindoun', 1195: 'Iron Docks', 1208: 'Grimrail Depot',
  1209: 'Skyreach', 1279: 'The Everbloom', 1358: 'Upper Blackrock Spire', 1456: 'Eye of Azshara',
  1458: "Neltharion's Lair", 1466: 'Darkheart Thicket', 1477: 'Halls of Valor', 1492: 'Maw of Souls',
  1493: 'Vault of the Wardens', 1501: 'Black Rook Hold', 1516: 'The Arcway', 1571: 'Court of Stars',
  1594: 'The MOTHERLODE!!', 1651: 'Return to Karazhan: Upper', 1677: 'Cathedral of Eternal Night',
  1753: 'Seat of the Triumvirate', 1754: 'Freehold', 1762: "Kings' Rest", 1763: "Atal'Dazar",
  1771: 'Tol Dagor', 1822: 'Siege of Boralus', 1841: 'The Underrot', 1862: 'Waycrest Manor',
  1864: 'Shrine of the Storm', 1877: 'Temple of Sethraliss', 2097: 'Operation: Mechagon - Workshop',
  2284: 'Sanguine Depths', 2285: 'Spires of Ascension', 2286: 'The Necrotic Wake', 2287: 'Halls of Atonement',
  2289: 'Plaguefall', 2290: 'Mists of Tirna Scithe', 2291: 'De Other Side', 2293: 'Theater of Pain',
  2441: "Tazavesh: So'leah's Gambit", 2451: 'Uldaman: Legacy of Tyr', 2515: 'The Azure Vault',
  2516: 'The Nokhud Offensive', 2519: 'Neltharus', 2520: 'Brackenhide Hollow', 2521: 'Ruby Life Pools',
  2526: "Algeth'ar Academy", 2527: 'Halls of Infusion', 2579: "Dawn of the Infinite: Murozond's Rise",
  2648: 'The Rookery', 2649: 'Priory of the Sacred Flame', 2651: 'Darkflame Cleft', 2652: 'The Stonevault',
  2660: 'Ara-Kara, City of Echoes', 2661: 'Cinderbrew Meadery', 2662: 'The Dawnbreaker', 2669: 'City of Threads',
  2773: 'Operation: Floodgate', 2805: 'Windrunner Spire', 2811: "Magisters' Terrace", 2830: "Eco-Dome Al'dani",
  2874: 'Maisara Caverns', 2915: 'Nexus-Point Xenas',
};

// The game's German names; ids without a German name here keep the English one.
export const DUNGEONS_DE: Record<number, string> = {
  ...DUNGEONS_EN,
  643: 'Thron der Gezeiten', 657: 'Vortexgipfel', 658: 'Grube von Saron', 725: 'Der Steinerne Kern',
  959: 'Kloster der Shado-Pan', 960: 'Tempel der Jadeschlange', 961: 'Brauerei Sturmbräu',
  962: 'Tor der Untergehenden Sonne', 994: "Mogu'shanpalast", 1001: 'Scharlachrote Hallen',
  1004: 'Scharlachrotes Kloster', 1011: 'Belagerung des Niuzaotempels', 1175: 'Schlackeminen des Blutschlägers',
  1176: 'Schattenmondgrabstätte', 1195: 'Eisendocks', 1208: 'Grimmgleisdepot', 1209: 'Himmelsnadel',
  1279: 'Der Immergrüne Flor', 1358: 'Obere Schwarzfelsspitze', 1456: 'Auge von Azshara',
  1458: 'Neltharions Hort', 1466: 'Finsterherzdickicht', 1477: 'Hallen der Tapferkeit', 1492: 'Seelenschlund',
  1493: 'Das Verlies der Wächterinnen', 1501: 'Rabenwehr', 1516: 'Der Arkus', 1571: 'Der Hof der Sterne',
  1594: 'Das RIESENFLÖZ!!', 1651: 'Rückkehr nach Karazhan: Oben', 1677: 'Kathedrale der Ewigen Nacht',
  1753: 'Sitz des Triumvirats', 1754: 'Freihafen', 1762: 'Königsruh', 1771: 'Tol Dagor',
  1822: 'Belagerung von Boralus', 1841: 'Die Kavernen der Verderbnis', 1862: 'Kronsteiganwesen',
  1864: 'Schrein des Sturms', 1877: 'Tempel von Sethraliss', 2097: 'Operation: Mechagon - Werkstatt',
  2284: 'Blutrote Tiefen', 2285: 'Spitzen des Aufstiegs', 2286: 'Die Nekrotische Schneise',
  2287: 'Hallen der Sühne', 2289: 'Seuchensturz', 2290: 'Die Nebel von Tirna Scithe', 2291: 'Die Andere Seite',
  2293: 'Theater der Schmerzen', 2441: "Tazavesh: So'leahs Schachzug", 2451: 'Uldaman: Vermächtnis von Tyr',
  2515: 'Das Azurblaue Gewölbe', 2516: 'Die Offensive der Nokhud', 2520: 'Brackenfellhöhle',
  2521: 'Rubinlebensbecken', 2526: "Akademie von Algeth'ar", 2527: 'Hallen der Infusion',
  2579: 'Dämmerung des Ewigen: Murozonds Erhebung', 2648: 'Die Brutstätte', 2649: 'Priorat der Heiligen Flamme',
  2651: 'Dunkelflammenspalt', 2652: 'Das Steingewölbe', 2660: 'Ara-Kara, Stadt der Echos',
  2661: 'Metbrauerei Glutbräu', 2662: 'Die Morgenbringer', 2669: 'Stadt der Fäden', 2773: 'Operation: Schleuse',
  2805: 'Windläuferturm', 2811: 'Terrasse der Magister',
};

export const AFFIXES_EN: Record<number, string> = {
  1: 'Overflowing', 2: 'Skittish', 3: 'Volcanic', 4: 'Necrotic', 5: 'Teeming', 6: 'Raging', 7: 'Bolstering',
  8: 'Sanguine', 9: 'Tyrannical', 10: 'Fortified', 11: 'Bursting', 12: 'Grievous', 13: 'Explosive', 14: 'Quaking',
  16: 'Infested', 117: 'Reaping', 119: 'Beguiling', 120: 'Awakened', 121: 'Prideful', 122: 'Inspiring',
  123: 'Spiteful', 124: 'Storming', 128: 'Tormented', 129: 'Infernal', 130: 'Encrypted', 131: 'Shrouded',
  132: 'Thundering', 133: 'Focused', 134: 'Entangling', 135: 'Afflicted', 136: 'Incorporeal', 137: 'Shielding',
  144: 'Thorned', 145: 'Reckless', 146: 'Attuned', 147: "Xal'atath's Guile", 148: "Xal'atath's Bargain: Ascendant",
  152: "Challenger's Peril", 153: "Xal'atath's Bargain: Frenzied", 158: "Xal'atath's Bargain: Voidbound",
  159: "Xal'atath's Bargain: Oblivion", 160: "Xal'atath's Bargain: Devour", 162: "Xal'atath's Bargain: Pulsar",
  165: "Lindormi's Guidance", 166: "Eternus's Trial: Sands of Time", 167: "Eternus's Trial: Dusk of the Infinite",
  168: "Eternus's Trial: Timeways Manifested", 169: "Eternus's Trial: Twilight Reflections",
  170: 'Tyrannically Fortified',
};

export const AFFIXES_DE: Record<number, string> = {
  ...AFFIXES_EN,
  1: 'Überschüssig', 2: 'Launisch', 3: 'Vulkanisch', 4: 'Nekrotisch', 5: 'Wimmelnd', 6: 'Wütend',
  7: 'Anstachelnd', 8: 'Blutig', 9: 'Tyrannisch', 10: 'Verstärkt', 11: 'Platzend', 12: 'Schrecklich',
  13: 'Explosiv', 14: 'Bebend', 16: 'Befallen', 117: 'Schröpfend', 119: 'Betörend', 120: 'Erweckt',
  121: 'Stolz', 122: 'Inspirierend', 123: 'Boshaft', 124: 'Stürmisch', 128: 'Gequält', 129: 'Höllisch',
  130: 'Verschlüsselt', 131: 'Verhüllt', 132: 'Donnernd', 133: 'Fokussiert', 136: 'Körperlos',
  152: 'Gefahr des Herausforderers', 170: 'Tyrannisch verstärkt',
};

// Encounter names by encounter id; the service's game data carries the full list.
export const ENCOUNTERS_EN: Record<number, string> = {
  227: 'High Interrogator Gerstahn', 228: 'Lord Roccor', 3436: 'Cragpine', 3454: "Lu'ashal",
};
export const ENCOUNTERS_DE: Record<number, string> = { ...ENCOUNTERS_EN, 227: 'Hochbefragerin Gerstahn' };

export const PAR_TIMES: Record<number, number> = {
  643: 2040, 657: 1800, 658: 1800, 670: 2040, 725: 1800, 959: 3600, 960: 1800, 961: 2700, 962: 2700, 994: 2700,
  1001: 2700, 1004: 2700, 1007: 3300, 1011: 3000, 1175: 1800, 1176: 1980, 1182: 3300, 1195: 1800, 1208: 1800,
  1209: 1680, 1279: 1980, 1358: 5100, 1456: 2100, 1458: 1980, 1466: 1800, 1477: 2280, 1492: 1440, 1493: 1980,
  1501: 2160, 1516: 2700, 1571: 1800, 1594: 1980, 1651: 2100, 1677: 2100, 1753: 1200, 1754: 1800, 1762: 2520,
  1763: 1800, 1771: 2160, 1822: 1980, 1841: 1800, 1862: 2220, 1864: 2520, 1877: 2160, 2097: 1920, 2284: 2460,
  2285: 2340, 2286: 1860, 2287: 1920, 2289: 2280, 2290: 1800, 2291: 2580, 2293: 2040, 2441: 1800, 2451: 2100,
  2515: 2250, 2516: 2400, 2519: 1980, 2520: 2100, 2521: 1800, 2526: 1860, 2527: 2100, 2579: 2160, 2648: 1740,
  2649: 1950, 2651: 1860, 2652: 1980, 2660: 1800, 2661: 1980, 2662: 1860, 2669: 2100, 2773: 1980, 2805: 1980,
  2811: 2040, 2830: 1860, 2874: 1980, 2915: 1800,
};
